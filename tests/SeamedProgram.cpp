// Quaverlintock with its system calls and stop points under a test's control: the program itself,
// linked with this hook, which is in place before the process entry runs. The environment tells it
// what to do:
//   QUAVERLINTOCK_FAULT=N:E[,M:F...]  the Nth system call fails with the Eth failure that call
//                                     can report (E "io": with the disk's I/O error), the Mth
//                                     with the Fth, and so on
//   QUAVERLINTOCK_FAULT_FROM=N        from the Nth call on, every call fails with the disk's I/O
//                                     error, as on a disk that has died
//   QUAVERLINTOCK_CANNOT=C[,D...]     every call named C (and D, ...) gives its first answer that
//                                     says the file system cannot do the thing, as on a file system
//                                     without it
//   QUAVERLINTOCK_EVERY=C:E           every call named C fails with the Eth failure it can report
//   QUAVERLINTOCK_END_AT=N            the process ends forcibly right before its Nth system call
//   QUAVERLINTOCK_STOP_AT=P[,Q...]    the process stops at the named point P of its run (and Q,
//   ...),
//                                     the first time it passes each, until let go on
//   QUAVERLINTOCK_STOP_BEFORE_CALL=N  the process stops right before its Nth system call until let
//                                     go on
//   QUAVERLINTOCK_LOCK_PATIENCE=MS    it waits MS milliseconds for the directory's lock, not the
//                                     program's own patience
//   QUAVERLINTOCK_LOCK_ORDER=F        once it has the directory's lock, it appends the line
//                                     QUAVERLINTOCK_TAG to the file F: under the lock, so that the
//                                     file's lines are the order in which runs took it
//   QUAVERLINTOCK_SWAP_AT=N           right before the Nth call, the file QUAVERLINTOCK_SWAP_FROM
//                                     takes the name QUAVERLINTOCK_SWAP_TO, whose file (if one is
//                                     still there) goes to that name and ".aside", as another
//                                     program might do to a download
//   QUAVERLINTOCK_RECORD=1            every call is named before it is made, and every operation
//                                     that changed a name or a file's data reported once it
//                                     succeeded
// It reports on standard error what it did, one line each: "seam: fault 12 fsync 1/3" (with
// " cannot" for an answer that says the file system cannot do the thing, " retried" for one that
// has another name tried, " waited" for a hold that is waited out), "seam: no fault 12 fsync",
// "seam: call 12 fsync", "seam: end 7 renameat2", "seam: swap 9 open done" (or
// "arrived", "half", "refused"), "seam:
// op<TAB>rename<TAB>a<TAB>b<TAB> noreplace", each point of the run it passes with the calls made so
// far ("seam: point source-examined 8"), a stop before a call ("seam: stop 9 flock(directory)"),
// and, when the program returns, how many calls it made ("seam: calls 31").
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "TestSystem.h"
#include "platform/Platform.h"

namespace {

constexpr std::size_t kIoError = static_cast<std::size_t>(-1);

std::map<long, std::size_t> faults;  // call -> which of its failures
long faultFrom = 0;
std::set<std::string> cannot;
std::string every;
std::size_t everyWhich = 0;
long endAt = 0;
std::set<std::string> stopAt;
long stopBeforeCall = 0;
std::string lockOrder;
std::string tag;
long swapAt = 0;
std::filesystem::path swapFrom;
std::filesystem::path swapTo;
long calls = 0;
bool nameCalls = false;

// Not through the seam, and past any buffering, so that the line is there once the lock goes.
void AppendLine(const std::string& file, const std::string& line) {
    std::FILE* out = std::fopen(file.c_str(), "ab");
    if (out != nullptr) {
        std::fputs((line + "\n").c_str(), out);
        std::fclose(out);
    }
}

// Not through the seam: another program's doing. It moves the file at the download's name aside to
// that name and ".aside", as a program replacing it keeps the old one, so that a test can tell
// that the run never did anything to the file it examined; where nothing stands there any more
// (the run has taken the download away), its file just arrives at the name. It says which:
// "done", "arrived", "half" (moved aside, but its own file did not take the name) or "refused".
void Swap(const std::string& where) {
    std::error_code error;
    const bool there = std::filesystem::exists(std::filesystem::symlink_status(swapTo, error));
    if (there) {
        std::filesystem::path aside = swapTo;
        aside += ".aside";
        std::filesystem::rename(swapTo, aside, error);
        if (error) {
            WriteDiagnostic("seam: swap " + where + " refused");
            return;
        }
    }
    std::filesystem::rename(swapFrom, swapTo, error);
    const char* what = error ? (there ? "half" : "refused") : (there ? "done" : "arrived");
    WriteDiagnostic("seam: swap " + where + " " + what);
}

platform::SystemCallVerdict Fail(const std::string& where, const char* call, std::size_t which) {
    if (which == kIoError) {
        WriteDiagnostic("seam: fault " + where + " io");
        return {InjectableError()};
    }
    const std::vector<Fault> known = FaultsOf(call);
    if (which >= known.size()) {
        WriteDiagnostic("seam: no fault " + where);
        return {};
    }
    WriteDiagnostic("seam: fault " + where + " " + std::to_string(which + 1) + "/" +
                    std::to_string(known.size()) + (known[which].cannot ? " cannot" : "") +
                    (known[which].retried ? " retried" : "") +
                    (known[which].waited ? " waited" : ""));
    return known[which].verdict;
}

platform::SystemCallVerdict OnSystemCall(const char* call) {
    ++calls;
    const std::string where = std::to_string(calls) + " " + call;
    if (nameCalls) {
        WriteDiagnostic("seam: call " + where);
    }
    if (calls == swapAt) {
        Swap(where);
    }
    if (calls == endAt) {
        WriteDiagnostic("seam: end " + where);
        EndThisProcessForcibly();
    }
    if (calls == stopBeforeCall) {
        WriteDiagnostic("seam: stop " + where);
        PauseAtStopPoint();
    }
    if (faultFrom > 0 && calls >= faultFrom) {
        return Fail(where, call, kIoError);
    }
    if (const auto fault = faults.find(calls); fault != faults.end()) {
        return Fail(where, call, fault->second);
    }
    if (every == call) {
        return Fail(where, call, everyWhich);
    }
    if (cannot.count(call) > 0) {
        for (const Fault& fault : FaultsOf(call)) {
            if (fault.cannot) {
                return fault.verdict;
            }
        }
    }
    return {};
}

void OnOperation(const char* kind, const std::wstring& path, const std::wstring& other) {
    const std::string name = kind;
    const bool rename = name.rfind("rename", 0) == 0;
    std::string line =
        "seam: op\t" + std::string(rename ? "rename" : kind) + "\t" + platform::Utf8FromWide(path);
    if (!other.empty()) {
        line += "\t" + platform::Utf8FromWide(other);
    }
    if (rename) {
        line += name == "rename-replacing" ? "\treplace" : "\tnoreplace";
    }
    WriteDiagnostic(line);
}

void OnStopPoint(const char* point) {
    WriteDiagnostic("seam: point " + std::string(point) + " " + std::to_string(calls));
    if (!lockOrder.empty() && std::string(point) == platform::kStopDirectoryLocked) {
        AppendLine(lockOrder, tag);
    }
    if (stopAt.erase(point) > 0) {
        PauseAtStopPoint();
    }
}

void ReportCalls() { WriteDiagnostic("seam: calls " + std::to_string(calls)); }

long Number(const char* text) { return text != nullptr ? std::strtol(text, nullptr, 10) : 0; }

// "12:3,15:io": call 12 fails with its third failure (counted from 0), call 15 with an I/O error.
void ReadFaults(const char* text) {
    for (char* rest = const_cast<char*>(text); rest != nullptr && *rest != '\0';) {
        const long call = std::strtol(rest, &rest, 10);
        std::size_t which = 0;
        if (*rest == ':') {
            ++rest;
            if (std::string(rest).rfind("io", 0) == 0) {
                which = kIoError;
                rest += 2;
            } else {
                which = std::strtoul(rest, &rest, 10);
            }
        }
        faults[call] = which;
        rest = *rest == ',' ? rest + 1 : nullptr;
    }
}

// In place before the process entry: the program's own code runs only from there on.
const bool installed = [] {
    if (const char* fault = std::getenv("QUAVERLINTOCK_FAULT")) {
        ReadFaults(fault);
    }
    faultFrom = Number(std::getenv("QUAVERLINTOCK_FAULT_FROM"));
    if (const char* calls = std::getenv("QUAVERLINTOCK_CANNOT")) {
        std::istringstream list(calls);
        for (std::string call; std::getline(list, call, ',');) {
            cannot.insert(call);
        }
    }
    if (const char* call = std::getenv("QUAVERLINTOCK_EVERY")) {
        const std::string text = call;
        const std::string::size_type colon = text.rfind(':');
        every = text.substr(0, colon);
        everyWhich = std::strtoul(text.c_str() + colon + 1, nullptr, 10);
    }
    endAt = Number(std::getenv("QUAVERLINTOCK_END_AT"));
    if (const char* points = std::getenv("QUAVERLINTOCK_STOP_AT")) {
        std::istringstream list(points);
        for (std::string point; std::getline(list, point, ',');) {
            stopAt.insert(point);
        }
    }
    stopBeforeCall = Number(std::getenv("QUAVERLINTOCK_STOP_BEFORE_CALL"));
    if (const char* patience = std::getenv("QUAVERLINTOCK_LOCK_PATIENCE")) {
        platform::SetDirectoryLockPatience(static_cast<int>(Number(patience)));
    }
    if (const char* order = std::getenv("QUAVERLINTOCK_LOCK_ORDER")) {
        lockOrder = order;
        tag = std::getenv("QUAVERLINTOCK_TAG") != nullptr ? std::getenv("QUAVERLINTOCK_TAG") : "";
    }
    swapAt = Number(std::getenv("QUAVERLINTOCK_SWAP_AT"));
    if (swapAt > 0) {
        swapFrom = std::filesystem::u8path(std::getenv("QUAVERLINTOCK_SWAP_FROM"));
        swapTo = std::filesystem::u8path(std::getenv("QUAVERLINTOCK_SWAP_TO"));
    }
    platform::SetSystemCallHook(&OnSystemCall);
    platform::SetStopPointHook(&OnStopPoint);
    if (Number(std::getenv("QUAVERLINTOCK_RECORD")) != 0) {
        platform::SetOperationHook(&OnOperation);
        nameCalls = true;
    }
    std::atexit(&ReportCalls);
    return true;
}();

}  // namespace
