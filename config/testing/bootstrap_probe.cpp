// The configuration bootstrap as the program runs it, in a process of its own: it starts the
// configuration client, prints what start-up prints, and then stays up, reloading on every change,
// until its standard input is closed. The bootstrap tests read its standard output.
//
// "--poll-ms N" has the client poll every N milliseconds, so that a test waits for a change
// without waiting out the client's default interval each time.
#include <chrono>
#include <cstdlib>
#include <string_view>

#include <unistd.h>

#include "config/bootstrap.h"

int main(int argc, char** argv) {
  std::chrono::milliseconds pollInterval = lib::vornic::kPollerInterval;
  if (argc == 3 && std::string_view(argv[1]) == "--poll-ms") {
    pollInterval = std::chrono::milliseconds(std::atoi(argv[2]));
  }
  config::Init(pollInterval);
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
