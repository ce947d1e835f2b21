// How a look at a name on Windows is read, and how a full path is marked whole: the same on every
// OS, so that they can be tested there.
#include "platform/Platform.h"

namespace platform {

// Windows' own values, fixed by its file system interface (the Windows backend checks them
// against its headers).
constexpr std::uint32_t kAttributeDirectory = 0x10;
constexpr std::uint32_t kAttributeReparsePoint = 0x400;
// A reparse tag with this bit set is a name surrogate: it stands for another name (a symbolic
// link, a mount point), rather than for data that a filter supplies.
constexpr std::uint32_t kReparseTagNameSurrogate = 0x20000000;

WindowsName KindOfWindowsName(std::uint32_t attributes, std::uint32_t reparseTag) {
    if ((attributes & kAttributeReparsePoint) && (reparseTag & kReparseTagNameSurrogate)) {
        return WindowsName::Link;
    }
    return (attributes & kAttributeDirectory) ? WindowsName::Directory : WindowsName::File;
}

std::wstring MarkedWhole(const std::wstring& full) {
    const auto startsWith = [&](const wchar_t* prefix) { return full.rfind(prefix, 0) == 0; };
    // "//?/C:/..." comes back from GetFullPathNameW marked; "//./NUL" as a device.
    if (startsWith(L"\\\\?\\") || startsWith(L"\\\\.\\")) {
        return full;
    }
    return startsWith(L"\\\\") ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
}

}  // namespace platform
