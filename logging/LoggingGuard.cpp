#include "logging/LoggingGuard.h"

#include <glog/logging.h>

#include "logging/InitLogging.h"

LoggingGuard::LoggingGuard() : initialized(InitLogging("Quaverlintock", 0, 10)) {}

LoggingGuard::~LoggingGuard() {
    // glog was never initialised when the set-up failed, and must not be shut down then.
    if (initialized) {
        google::ShutdownGoogleLogging();
    }
}
