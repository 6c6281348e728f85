#include "cmd/cron/signals.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <signal.h>

#include "lib/base/no_destructor.h"

namespace cmd::cron {
namespace {

struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool subscribed = false;  // guarded by mu
  int received = 0;         // guarded by mu; the one signal the queue holds
  bool ignoredAtStart[2] = {false, false};
  std::function<void()> beforeExit;
};

State& state() {
  static lib::base::NoDestructor<State> s;  // the signal thread outlives main()
  return *s;
}

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void dieBy(int signal) {
  if (state().beforeExit) {
    state().beforeExit();
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigaction(signal, &action, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(signal);
}

void takeSignals() {
  const sigset_t set = stopSet();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) {
      continue;
    }
    State& s = state();
    std::unique_lock lock(s.mu);
    if (s.subscribed) {
      if (s.received == 0) {
        s.received = signal;
        s.cv.notify_all();
      }
      continue;
    }
    const bool ignored = s.ignoredAtStart[signal == SIGINT ? 1 : 0];
    lock.unlock();
    if (!ignored) {
      dieBy(signal);
    }
  }
}

}  // namespace

void InstallStopSignals(std::function<void()> beforeExit) {
  State& s = state();
  s.beforeExit = std::move(beforeExit);
  int index = 0;
  for (int signal : {SIGTERM, SIGINT}) {
    struct sigaction old {};
    sigaction(signal, nullptr, &old);
    s.ignoredAtStart[index++] = old.sa_handler == SIG_IGN;
    // An ignored signal is discarded instead of becoming pending, and sigwait would never see
    // it: take the default disposition; the mask keeps it from acting by itself.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(signal, &dfl, nullptr);
  }
  const sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(takeSignals).detach();
}

int WaitForStopSignal() {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.subscribed = true;
  s.cv.wait(lock, [&] { return s.received != 0; });
  return s.received;
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    default:
      return "signal " + std::to_string(signal);
  }
}

}  // namespace cmd::cron
