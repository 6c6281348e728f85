// The remote configuration client: keeps the watched namespaces in step with the service,
// raises change events, and decodes the namespaces into a caller's record. The package-level
// functions drive one process-wide default client.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/base/channel.h"
#include "lib/base/error.h"
#include "lib/base/fields.h"
#include "lib/vornic/cache.h"
#include "lib/vornic/conf.h"
#include "lib/vornic/poller.h"
#include "lib/vornic/requester.h"

namespace lib::vornic {

// <arpa/nameser_compat.h> (pulled in by resolver and HTTP headers) defines ADD and DELETE as
// macros; the names are kept clear here whatever was included first. A file that includes such a
// header and uses these names must #undef them itself.
#pragma push_macro("ADD")
#pragma push_macro("DELETE")
#undef ADD
#undef DELETE
enum class ChangeType { ADD = 0, MODIFY = 1, DELETE = 2 };

// "ADD", "MODIFY", "DELETE"; "UNKNOW" for any other value.
std::string_view String(ChangeType type);

struct Change {
  std::string OldValue;  // empty for an added key
  std::string NewValue;  // empty for a deleted key
  ::lib::vornic::ChangeType ChangeType = ::lib::vornic::ChangeType::ADD;
  friend bool operator==(const Change&, const Change&) = default;
};
#pragma pop_macro("DELETE")
#pragma pop_macro("ADD")

// The changes of one namespace from one fetch; never empty.
struct ChangeEvent {
  std::string Namespace;
  std::map<std::string, Change> Changes;
};

// The answer of a configuration fetch.
struct result {
  std::string NamespaceName;
  std::map<std::string, std::string> Configurations;
  std::string ReleaseKey;

  static constexpr auto Fields() {
    using lib::base::Field;
    return std::tuple{Field{"NamespaceName", &result::NamespaceName, R"(json:"namespaceName")"},
                      Field{"Configurations", &result::Configurations, R"(json:"configurations")"},
                      Field{"ReleaseKey", &result::ReleaseKey, R"(json:"releaseKey")"}};
  }
};

// Start-up without the service. A start from the dump file logs this warning with the
// service's address, its error, the dump file and the file's modification time; a start that
// fails is this context (with the address, and the service's error beside the dump's), a colon,
// and the error.
inline constexpr std::string_view kStartedFromDump =
    "configuration service %s failed (%v): started from the dump file %s written %s";
inline constexpr std::string_view kServiceFailed = "configuration service %s failed";
inline constexpr std::string_view kServiceAndDumpFailed =
    "configuration service %s failed (%v), and its dump file cannot be loaded";

inline constexpr const char* kDefaultNamespace = "application";

using UpdateQueue = lib::base::Channel<ChangeEvent>;

class Client {
 public:
  // No network activity until Start.
  explicit Client(Conf conf);
  // The same with `transport` for the fetches in place of HTTP (null: HTTP).
  Client(Conf conf, std::unique_ptr<requester> transport);
  ~Client();  // stops the client and joins its threads
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Preloads (fetch, or the dump file when enabled and the service fails), then polls in the
  // background. Nothing runs when it fails.
  lib::base::Error Start();
  // Ends polling promptly, abandons pending deliveries and forgets the update queue; listeners
  // of that queue then end. A stopped client is not started again.
  void Stop();
  // Stop, then wait until every listener has finished its current callback and ended (a
  // listener calling this is not waited for). Runs for the default clients at process exit.
  void Shutdown();

  // The update queue, made on first use. Each event reaches exactly one receiver.
  std::shared_ptr<UpdateQueue> WatchUpdate();
  // Runs `handler` on a listener thread of its own for every event, one at a time.
  void OnConfigChange(std::function<void(const ChangeEvent&)> handler);

  // The value held for `key`, or `defaultValue` when absent or empty.
  std::string GetStringValueWithNameSpace(const std::string& namespaceName, const std::string& key,
                                          const std::string& defaultValue);
  std::string GetStringValue(const std::string& key, const std::string& defaultValue);
  std::string GetNameSpaceContent(const std::string& namespaceName,
                                  const std::string& defaultValue);
  std::vector<std::string> GetAllKeys(const std::string& namespaceName);

  // `notes`, when given, learns what the decode left out (see namespaceCache::decode).
  template <class T>
  lib::base::Error Unmarshal(T& record, std::optional<DecodeNotes>* notes = nullptr) const {
    return caches_.decode(record, conf_->OneNamespaceMode, conf_->TagName, notes);
  }

  const Conf& conf() const { return *conf_; }

  // The steps below are the client's own; they are public for its tests.
  lib::base::Error preload();
  lib::base::Error handleNamespaceUpdate(const std::string& namespaceName);
  // One fetch of the namespace: an event when entries changed.
  lib::base::Result<std::optional<ChangeEvent>> sync(const std::string& namespaceName);
  std::optional<ChangeEvent> handleResult(const result& answer);
  // Blocks until a receiver takes the event or the client stops; dropped without a queue.
  void deliveryChangeEvent(ChangeEvent event);
  std::string getReleaseKey(const std::string& namespaceName) const;
  void setReleaseKey(const std::string& namespaceName, const std::string& releaseKey);
  std::string getDumpFileName() const;
  lib::base::Error dump() const;
  lib::base::Error loadLocal();
  namespaceCache& caches() { return caches_; }
  poller& longPoller() { return *longPoller_; }

 private:
  std::shared_ptr<const Conf> conf_;
  std::mutex updateMu_;
  std::shared_ptr<UpdateQueue> updateChan_;  // guarded by updateMu_
  namespaceCache caches_;
  cache releaseKeyRepo_;
  std::unique_ptr<requester> requester_;
  std::stop_source cancel_;
  std::mutex listenersMu_;
  std::vector<std::jthread> listeners_;  // guarded by listenersMu_
  // Declared last: it is destroyed first, so its thread never outlives what the handler uses.
  std::unique_ptr<poller> longPoller_;
};

std::shared_ptr<Client> NewClient(Conf conf);

// Settings from the environment, else from "vornic.json" in the working directory; the client
// polls every `pollInterval`.
lib::base::Error Start(std::chrono::milliseconds pollInterval = kPollerInterval);
lib::base::Error StartWithConfFile(const std::string& path,
                                   std::chrono::milliseconds pollInterval = kPollerInterval);
// Makes a client of `conf` (tag name "config" when empty) the default client and starts it.
// An earlier default client is replaced and keeps running.
lib::base::Error StartWithConf(Conf conf);
// The default client; null before StartWithConf.
std::shared_ptr<Client> DefaultClient();

// Starts the default client and decodes its namespaces into `record`; the record keeps what
// was filled when decoding fails.
template <class T>
lib::base::Error StartAndUnmarshal(T& record) {
  if (auto err = Start(); !err.Ok()) {
    return err;
  }
  return DefaultClient()->Unmarshal(record);
}

using ChangeCallback = std::function<void(const ChangeEvent& event, const lib::base::Error& err)>;
// The same, told also what the decode after the change left out (nothing when no document could
// be read).
using NotedChangeCallback = std::function<void(
    const ChangeEvent& event, const lib::base::Error& err, const DecodeNotes& notes)>;

// StartAndUnmarshal, then after every change event: decode into a fresh record, and when that
// succeeds replace `record` as a whole; then call `callback` with the event and the decoding
// error. `record` is written on the listener thread just before each callback, so it must
// outlive the process's use of the client. Nothing is registered when starting fails.
// `first` learns what the decode at start left out (it stays empty when starting fails or no
// document could be read), the callback what each later one did. With `recordMu`, each
// replacement of `record` and its callback run holding it, so that a caller holding it too may
// read `record` while changes come in.
template <class T>
lib::base::Error StartAndUnmarshalOnChange(T& record, std::optional<DecodeNotes>& first,
                                           NotedChangeCallback callback,
                                           std::chrono::milliseconds pollInterval = kPollerInterval,
                                           std::mutex* recordMu = nullptr) {
  if (auto err = Start(pollInterval); !err.Ok()) {
    return err;
  }
  if (auto err = DefaultClient()->Unmarshal(record, &first); !err.Ok()) {
    return err;
  }
  DefaultClient()->OnConfigChange(
      [&record, recordMu, callback = std::move(callback)](const ChangeEvent& event) {
        T fresh{};
        std::optional<DecodeNotes> notes;
        lib::base::Error err = DefaultClient()->Unmarshal(fresh, &notes);
        std::unique_lock<std::mutex> lock;
        if (recordMu != nullptr) {
          lock = std::unique_lock(*recordMu);
        }
        if (err.Ok()) {
          record = std::move(fresh);
        }
        if (callback) {
          callback(event, err, notes.value_or(DecodeNotes{}));
        }
      });
  return {};
}

template <class T>
lib::base::Error StartAndUnmarshalOnChange(
    T& record, ChangeCallback callback, std::chrono::milliseconds pollInterval = kPollerInterval) {
  std::optional<DecodeNotes> first;
  NotedChangeCallback noted;
  if (callback) {
    noted = [callback = std::move(callback)](const ChangeEvent& event, const lib::base::Error& err,
                                             const DecodeNotes&) { callback(event, err); };
  }
  return StartAndUnmarshalOnChange(record, first, std::move(noted), pollInterval);
}

}  // namespace lib::vornic
