// Starts a program with fork and execve, so that a test controls its exact argument vector,
// environment, resource limits and user.
#include "ProgramRun.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

bool RunningAsRoot() { return ::geteuid() == 0; }

std::size_t LongestCommandLine() {
    // Linux takes arguments and environment together up to a quarter of the stack limit, which
    // sysconf reports; each text costs its bytes, its terminator and its pointer.
    std::size_t limit = static_cast<std::size_t>(std::max(::sysconf(_SC_ARG_MAX), 4096L));
    struct rlimit stack {};
    if (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY) {
        limit = std::min<std::size_t>(limit, stack.rlim_cur / 4);
    }
    std::size_t environment = 0;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment += std::strlen(*entry) + 1 + sizeof(char*);
    }
    // Room for the program's path, the run's own changes to the environment and the vector's end.
    const std::size_t reserve = environment + 16384;
    return limit > reserve ? limit - reserve : 0;
}

// Looked up once: getpwnam answers in storage of its own, and tests start runs from several
// threads at once.
std::optional<Account> UnprivilegedAccount() {
    static const std::optional<Account> account = []() -> std::optional<Account> {
        const struct passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr) {
            return std::nullopt;
        }
        return Account{nobody->pw_uid, nobody->pw_gid, nobody->pw_name};
    }();
    return account;
}

RunResult RunProgram(const std::string& executable, const RunOptions& options) {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (equals != nullptr) {
            environment[std::string(*entry, equals - *entry)] = equals + 1;
        }
    }
    for (const auto& [name, value] : options.environment) {
        if (value) {
            environment[name] = *value;
        } else {
            environment.erase(name);
        }
    }
    std::vector<std::string> environmentTexts;
    for (const auto& [name, value] : environment) {
        environmentTexts.push_back(name + "=" + value);
    }

    std::vector<std::string> argumentTexts{executable};
    argumentTexts.insert(argumentTexts.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (std::string& text : argumentTexts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& text : environmentTexts) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);

    // Looked up before the fork: the child only calls what is safe between fork and exec.
    const std::optional<Account> nobody = UnprivilegedAccount();
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        ::dup2(pipeEnds[1], STDERR_FILENO);
        if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) {
            ::_exit(125);
        }
        if (options.fileSizeLimit >= 0) {
            const struct rlimit limit = {static_cast<rlim_t>(options.fileSizeLimit),
                                         static_cast<rlim_t>(options.fileSizeLimit)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        // An ignored signal stays ignored across exec: writes past the limit then just fail.
        ::signal(SIGXFSZ, options.fileSizeSignalKills ? SIG_DFL : SIG_IGN);
        ::signal(SIGHUP, options.hangUpIgnored ? SIG_IGN : SIG_DFL);
        if (options.unprivileged && RunningAsRoot()) {
            if (!nobody || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->group) != 0 ||
                ::setuid(nobody->user) != 0) {
                ::_exit(126);
            }
        }
        ::execve(executable.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    RunResult result;
    result.pid = child;
    std::thread watcher;
    if (options.whileRunning && child > 0) {
        watcher = std::thread(options.whileRunning, static_cast<int>(child));
    }
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(pipeEnds[0], buffer, sizeof buffer)) != 0) {
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        result.output.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(pipeEnds[0]);
    if (watcher.joinable()) {
        watcher.join();  // before the wait: until then the process id cannot be reused
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}
