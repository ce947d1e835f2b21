// The consumer application: what it does is beside the point; its install tree is.
#ifdef CONSUMER_USES_QT
#include <QString>
#endif

int main() {
#ifdef CONSUMER_USES_QT
    return QString::fromLatin1("app").size() == 3 ? 0 : 1;
#else
    return 0;
#endif
}
