// Removing a run's temporary file when the process is told to end (SIGTERM, SIGINT, SIGHUP): the
// POSIX backend's own, included by it alone.
#pragma once

#include <signal.h>

#include <string>

namespace platform {

// Holds the end signals back for the life of the object, so that a change of a file's name and
// of what the handler removes happen together.
class EndSignalsHeld {
  public:
    EndSignalsHeld();
    ~EndSignalsHeld();
    EndSignalsHeld(const EndSignalsHeld&) = delete;
    EndSignalsHeld& operator=(const EndSignalsHeld&) = delete;

  private:
    sigset_t previous_;
};

// Puts the handler in place, once per process and before the first temporary exists: from then on
// an end signal removes the name last given to RemoveOnEnd, if any, before the process ends as the
// signal would have had it. A signal the process ignores stays ignored (a run started under
// nohup, say).
void InstallEndSignalHandler();

// Names the file the handler removes (`name` in the directory open as `directory`, or a whole path
// with AT_FDCWD), or none; call with the end signals held.
void RemoveOnEnd(int directory, const std::string& name);
void RemoveNothingOnEnd();

}  // namespace platform
