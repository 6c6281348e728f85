// A local configuration service for development, demos and tests: serves the fetch and
// long-poll endpoints the configuration client speaks, from namespace files in one directory,
// and publishes a change whenever a file changes.
//
// A file whose name contains ".yaml", ".yml", ".json", ".xml" or ".txt" is the namespace of that
// name, with the whole text under the key "content". Any other file is a properties namespace
// (lines of key=value or key: value; # and ! start comments), named after the file without a
// ".properties" suffix. Dot-files are ignored. A removed file publishes its namespace empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/error.h"

namespace httplib {
class Server;
}

namespace cmd::config_service {

// What the two durations below are held within, so that no setting overflows a clock: a hold
// past a day is a mistake (clients give up on a poll long before), and so is a scan interval
// below a millisecond (a busy loop) or past a day.
inline constexpr std::chrono::milliseconds kMaxHold = std::chrono::hours(24);
inline constexpr std::chrono::milliseconds kMinScanInterval{1};
inline constexpr std::chrono::milliseconds kMaxScanInterval = std::chrono::hours(24);

struct Options {
  std::string dir = ".";
  std::string host = "127.0.0.1";                            // loopback unless asked otherwise
  int port = 8080;                                           // 0 picks a free port
  std::chrono::milliseconds hold{std::chrono::seconds(60)};  // long poll held at most this long
  std::chrono::milliseconds scanInterval{500};               // how often files are looked at
};

struct Namespace {
  std::map<std::string, std::string> entries;
  std::string releaseKey;
  std::int64_t notificationId = 0;
  std::string source;  // the file's text, to notice changes
};

// The properties-file reading of a namespace file.
std::map<std::string, std::string> ParseProperties(std::string_view text);
// The namespace a file name serves, and whether it is a document namespace; empty when ignored.
std::string NamespaceOfFile(const std::string& fileName, bool& document);

class Service {
 public:
  // Holds the durations of `options` within the bounds above.
  explicit Service(Options options);
  ~Service();  // Stop()
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Reads the directory, binds and serves on background threads.
  lib::base::Error Start();
  // The bound port, after Start.
  int Port() const { return port_; }
  // Ends serving; held long polls answer at once.
  void Stop();
  // Looks at the files now; true when a namespace was published.
  bool Rescan();
  // A copy of a namespace, for tests and diagnostics.
  bool Lookup(const std::string& name, Namespace& out) const;

 private:
  struct Request;
  void publish(const std::string& name, std::map<std::string, std::string> entries,
               std::string source);
  void scanLoop(std::stop_token stop);

  Options options_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  mutable std::mutex mu_;
  std::condition_variable changed_;              // a namespace was published, or stopping
  std::map<std::string, Namespace> namespaces_;  // guarded by mu_
  std::int64_t lastNotificationId_ = 0;          // guarded by mu_
  bool stopping_ = false;                        // guarded by mu_
  std::mutex scanMu_;                            // one scan at a time
  std::thread listener_;
  std::jthread scanner_;
};

}  // namespace cmd::config_service
