// Test support: waiting for what a test needs to have happened, with a deadline, in place of a
// sleep that guesses how long it takes on a loaded machine.
#pragma once

#include <chrono>
#include <thread>

namespace tests::support {

// Asks `done` every `poll` until it holds; false when it still does not once `limit` has passed.
template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds limit,
               std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace tests::support
