// Stop signals (SIGTERM, SIGINT) taken on one dedicated thread, so that no other thread is ever
// interrupted by them and the scheduled mode can wait for one like for any other event.
#pragma once

#include <functional>
#include <string>

namespace cmd::cron {

// Call first in main(), before any thread starts: blocks SIGTERM and SIGINT in the calling
// thread (every later thread inherits the mask) and starts the thread that takes them. Until
// someone subscribes, a stop signal ends the process as it would by default, after `beforeExit`
// has run (the logger writes out its queue there, so it must not wait without a limit); a signal
// that was ignored when the process started stays ignored until then.
void InstallStopSignals(std::function<void()> beforeExit);

// Subscribes to SIGTERM and SIGINT, even when they were ignored at start, and blocks until one
// arrives; returns its number. Later signals are not acted on.
int WaitForStopSignal();

// "terminated" for SIGTERM, "interrupt" for SIGINT, like the system's own descriptions.
std::string SignalName(int signal);

}  // namespace cmd::cron
