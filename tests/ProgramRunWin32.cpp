// Starts a program with CreateProcessW: a Windows command line quoted the way the standard
// splitting reads it back, and an environment block made for the run, since under Wine the test's
// own environment comes from the Wine prefix whatever the Linux side says.
#include "ProgramRun.h"

#include <windows.h>

#include <atomic>
#include <map>
#include <thread>

#include "platform/Platform.h"

namespace {

// Quotes one argument so that the standard splitting of a command line gives it back unchanged:
// backslashes count only before a quote, where each must be doubled.
std::wstring Quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            quoted.append(backslashes * 2 + 1, L'\\');
        } else {
            quoted.append(backslashes, L'\\');
        }
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

// Windows compares variable names without regard to letter case, and sorts its environment
// block in this order.
struct NoCase {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
        return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                      static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
    }
};

// The test's own environment with the run's changes, as a sorted block of "NAME=value" texts,
// each ended by a NUL, and the block by one more.
std::wstring EnvironmentBlock(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::wstring, std::wstring, NoCase> variables;
    if (wchar_t* const own = ::GetEnvironmentStringsW()) {
        for (const wchar_t* entry = own; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            const std::wstring text(entry);
            // Entries such as "=C:=C:\dir" carry the per-drive directories; their name begins at 1.
            const std::size_t equals = text.find(L'=', 1);
            if (equals != std::wstring::npos) {
                variables[text.substr(0, equals)] = text.substr(equals + 1);
            }
        }
        ::FreeEnvironmentStringsW(own);
    }
    for (const auto& [name, value] : changes) {
        const std::wstring wideName = platform::WideFromUtf8(name);
        if (value) {
            variables[wideName] = platform::WideFromUtf8(*value);
        } else {
            variables.erase(wideName);
        }
    }
    std::wstring block;
    for (const auto& [name, value] : variables) {
        block += name + L'=' + value;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

class Handle {
  public:
    explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }
    HANDLE* out() { return &handle_; }
    void reset() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle_);
        }
        handle_ = nullptr;
    }

  private:
    HANDLE handle_;
};

// A file of its own that the child writes its standard output and error into, removed when the
// last handle to it goes. Not a pipe: Wine hands the standard handles of a process that starts
// its services (services.exe, winedevice.exe, plugplay.exe, ...) on to them, and they outlive the
// process, so a reader waiting for the end of a pipe would wait for them. The end of the run is
// the end of the process. A name left by an earlier session (Wine's process ids come again) is
// passed over.
HANDLE OutputFile(SECURITY_ATTRIBUTES& inheritable) {
    static std::atomic<unsigned> counter{0};
    wchar_t directory[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, directory);
    if (length == 0 || length > MAX_PATH) {
        ::SetLastError(length == 0 ? ::GetLastError() : ERROR_BUFFER_OVERFLOW);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
        const std::wstring name = std::wstring(directory, length) + L"quaverlintock-run-" +
                                  std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(counter++) + L".txt";
        file = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable,
                             CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                             nullptr);
        if (file == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) {
            break;
        }
    }
    return file;
}

// Everything written to the file, read through a handle of its own: the child's handle, and any
// that a process it started still holds, share the position of the one the file was made with,
// which is left alone.
std::string WrittenTo(HANDLE file) {
    Handle reader(::ReOpenFile(file, GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0));
    if (reader.get() == INVALID_HANDLE_VALUE) {
        return "the output could not be read back: " + std::to_string(::GetLastError());
    }
    std::string written;
    char buffer[4096];
    DWORD count = 0;
    while (::ReadFile(reader.get(), buffer, sizeof buffer, &count, nullptr) && count > 0) {
        written.append(buffer, count);
    }
    return written;
}

}  // namespace

bool RunningAsRoot() { return false; }

std::optional<Account> UnprivilegedAccount() { return std::nullopt; }

// CreateProcessW takes at most 32767 characters, the terminator included.
std::size_t LongestCommandLine() { return 32766; }

RunResult RunProgram(const std::string& executable, const RunOptions& options) {
    RunResult result;
    if (options.fileSizeLimit >= 0 || options.fileSizeSignalKills || options.unprivileged ||
        options.hangUpIgnored) {
        result.output = "resource limits, other users and signals are only set up on POSIX";
        return result;
    }
    const std::wstring program = platform::WideFromUtf8(executable);
    std::wstring commandLine = Quoted(program);
    for (const std::string& argument : options.arguments) {
        commandLine += L' ';
        commandLine += Quoted(platform::WideFromUtf8(argument));
    }
    std::wstring environment = EnvironmentBlock(options.environment);
    const std::wstring workingDirectory = platform::WideFromUtf8(options.workingDirectory);

    // Standard output and error go into one file; standard input reads nothing.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle output(OutputFile(inheritable));
    if (output.get() == INVALID_HANDLE_VALUE) {
        result.output = "no file for the output: " + std::to_string(::GetLastError());
        return result;
    }
    Handle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inheritable, OPEN_EXISTING, 0, nullptr));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.get();
    startup.hStdOutput = output.get();
    startup.hStdError = output.get();
    PROCESS_INFORMATION process{};
    // Wine, busy with many processes at once, now and then refuses to start one with an internal
    // error (1359) before anything of it has run; the start is tried again then.
    bool started = false;
    DWORD error = 0;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        started =
            ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(),
                             workingDirectory.empty() ? nullptr : workingDirectory.c_str(),
                             &startup, &process) != FALSE;
        error = started ? 0 : ::GetLastError();
        if (error != ERROR_INTERNAL_ERROR) {
            break;
        }
    }
    if (!started) {
        result.output = "CreateProcessW failed: " + std::to_string(error);
        return result;
    }
    Handle processHandle(process.hProcess);
    Handle threadHandle(process.hThread);
    result.pid = static_cast<int>(process.dwProcessId);
    std::thread watcher;
    if (options.whileRunning) {
        watcher = std::thread(options.whileRunning, result.pid);
    }
    ::WaitForSingleObject(process.hProcess, INFINITE);
    if (watcher.joinable()) {
        watcher.join();
    }
    result.output = WrittenTo(output.get());
    DWORD code = 0;
    if (::GetExitCodeProcess(process.hProcess, &code)) {
        result.exitCode = static_cast<int>(code);
    }
    return result;
}
