// Logging for the life of the process: set up on first use, shut down at exit.
#pragma once

class LoggingGuard {
  public:
    LoggingGuard();
    ~LoggingGuard();
    LoggingGuard(const LoggingGuard&) = delete;
    LoggingGuard& operator=(const LoggingGuard&) = delete;

  private:
    bool initialized;
};
