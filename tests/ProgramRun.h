// Runs a built executable as a separate process, the way a calling application starts it. One
// source file per backend: fork and execve on POSIX, CreateProcessW with a Windows command line and
// an environment block of its own on Windows.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct RunOptions {
    std::vector<std::string> arguments;  // after the program path, each as UTF-8 text
    // Changes to the test's own environment: a value sets the variable, nothing removes it.
    std::map<std::string, std::optional<std::string>> environment;
    std::string workingDirectory;  // empty: the test's own
    // Called with the process id on a thread of its own once the program has started, and
    // finished before the run's result is collected, so the process id is still the program's.
    std::function<void(int pid)> whileRunning;

    // POSIX only; the Windows launcher refuses a run that asks for any of them.
    long long fileSizeLimit = -1;      // bytes the process may write into one file; -1: no limit
    bool fileSizeSignalKills = false;  // true: exceeding the limit kills the process mid-write
    bool unprivileged = false;         // when the test runs as root, run the program as nobody
    bool hangUpIgnored = false;        // start it with SIGHUP ignored, as nohup does
};

struct RunResult {
    int exitCode = -1;    // -1 when the process did not start or did not exit by itself
    int signal = 0;       // the signal that ended it, if one did (POSIX)
    std::string output;   // standard output and standard error together
    int pid = 0;          // the process id the program ran as
    std::string records;  // filled by callers that know where the program logs
};

RunResult RunProgram(const std::string& executable, const RunOptions& options);

// The longest command line, in characters, that the system hands to a program whole, besides the
// environment that goes with it.
std::size_t LongestCommandLine();

// An account of the system.
struct Account {
    unsigned user = 0;
    unsigned group = 0;
    std::string name;
};

// The account "nobody", looked up, which a program runs as when `unprivileged` is asked for under
// root; nothing where the system has none (and on Windows).
std::optional<Account> UnprivilegedAccount();
bool RunningAsRoot();
