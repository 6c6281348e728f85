// config-service: serves namespace files from a directory to configuration clients.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include <signal.h>

#include "cmd/config-service/service.h"

namespace {

constexpr const char* kUsage =
    "usage: config-service [--dir DIR] [--host HOST] [--port PORT] [--hold-seconds N]\n"
    "                      [--scan-ms N]\n"
    "  --dir           directory of namespace files (default .)\n"
    "  --host          address to listen on (default 127.0.0.1)\n"
    "  --port          port to listen on, 0 for any free one (default 8080)\n"
    "  --hold-seconds  longest hold of a long poll without changes (default 60)\n"
    "  --scan-ms       how often the directory is looked at (default 500)\n";

// True only if stol consumes the whole text: "80" passes, while "80x" fails although out is by
// then 80. Empty or out-of-range text throws and also gives false, so out may be used only after a
// true result.
bool parseInt(const std::string& text, long& out) {
  try {
    std::size_t used = 0;
    out = std::stol(text, &used);
    return used == text.size();
  } catch (...) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  cmd::config_service::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    // Tested ahead of the missing-value check because help takes no value.
    if (flag == "-h" || flag == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) {
      std::cerr << "missing value for " << flag << "\n" << kUsage;
      return 2;
    }
    const std::string value = argv[++i];
    long number = 0;
    // A number that does not parse or lies out of range makes its branch's condition false and
    // falls through to the last else, so "--port 70000" is reported there as a bad flag or value.
    if (flag == "--dir") {
      options.dir = value;
    } else if (flag == "--host") {
      options.host = value;
    } else if (flag == "--port" && parseInt(value, number) && number >= 0 && number <= 65535) {
      options.port = static_cast<int>(number);
    } else if (flag == "--hold-seconds" && parseInt(value, number) && number >= 0) {
      // Bounded before the conversion to milliseconds, which would overflow first.
      options.hold = std::chrono::seconds(std::min<long>(
          number,
          std::chrono::duration_cast<std::chrono::seconds>(cmd::config_service::kMaxHold).count()));
    } else if (flag == "--scan-ms" && parseInt(value, number) && number > 0) {
      options.scanInterval = std::chrono::milliseconds(number);  // the service bounds it
    } else {
      std::cerr << "bad flag or value: " << flag << " " << value << "\n" << kUsage;
      return 2;
    }
  }

  // Blocked before any thread starts, so only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  cmd::config_service::Service service(options);
  if (auto err = service.Start(); !err.Ok()) {
    std::cerr << "config-service: " << err.Message() << "\n";
    return 1;
  }
  // Port() is the port really bound, which differs from options.port when 0 was asked for. endl
  // flushes, so a program reading this line through a pipe gets it at once.
  std::cout << "listening on " << options.host << ":" << service.Port() << std::endl;
  int received = 0;
  // The main thread sleeps here while the service's own threads do the work. Either signal ends
  // the wait and leads to the same orderly stop.
  sigwait(&stopSignals, &received);
  service.Stop();
  return 0;
}
