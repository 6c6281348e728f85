#include "lib/vornic/client.h"

#include <cstdlib>
#include <ctime>
#include <new>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "lib/base/format.h"
#include "lib/base/no_destructor.h"
#include "lib/logs/logger.h"
#include "lib/vornic/decoder.h"
#include "lib/vornic/value.h"

namespace lib::vornic {

#undef ADD
#undef DELETE

namespace {

// The file's modification time in local time, as the log lines write theirs; "an unknown time"
// when it cannot be read.
std::string modificationTime(const std::string& path) {
  struct stat st {};
  std::tm local{};
  if (::stat(path.c_str(), &st) != 0 || ::localtime_r(&st.st_mtime, &local) == nullptr) {
    return "at an unknown time";
  }
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(text, n);
}

}  // namespace

std::string_view String(ChangeType type) {
  switch (type) {
    case ChangeType::ADD:
      return "ADD";
    case ChangeType::MODIFY:
      return "MODIFY";
    case ChangeType::DELETE:
      return "DELETE";
  }
  return "UNKNOW";
}

Client::Client(Conf conf) : Client(std::move(conf), nullptr) {}

Client::Client(Conf conf, std::unique_ptr<requester> transport)
    : conf_(std::make_shared<const Conf>(std::move(conf))),
      requester_(transport ? std::move(transport) : std::make_unique<httprequester>(kFetchTimeout)),
      longPoller_(
          newLongPoller(conf_, conf_->PollInterval, [this](const std::string& namespaceName) {
            return handleNamespaceUpdate(namespaceName);
          })) {}

Client::~Client() {
  Shutdown();
  longPoller_.reset();
}

void Client::Shutdown() {
  Stop();
  std::vector<std::jthread> listeners;
  {
    std::lock_guard lock(listenersMu_);
    listeners.swap(listeners_);
  }
  for (auto& t : listeners) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    }
  }
  // Leaving scope joins the others; their queue is closed, so they end after this callback.
}

lib::base::Error Client::Start() {
  if (auto err = preload(); !err.Ok()) {
    return err;
  }
  longPoller_->start();
  return {};
}

void Client::Stop() {
  longPoller_->stop();
  cancel_.request_stop();
  std::shared_ptr<UpdateQueue> queue;
  {
    std::lock_guard lock(updateMu_);
    queue = std::move(updateChan_);
    updateChan_.reset();
  }
  if (queue) {
    // Wakes a delivery waiting for a receiver (the event is dropped) and ends the listeners.
    queue->Close();
  }
}

std::shared_ptr<UpdateQueue> Client::WatchUpdate() {
  std::lock_guard lock(updateMu_);
  if (!updateChan_) {
    auto queue = std::make_shared<UpdateQueue>();
    // A listener thread asks for its queue only once it runs, which may be after Stop: a queue
    // made then would never be closed, and Shutdown would wait for its listener for ever. Stop
    // asks for the stop before it takes the queue under this lock, so one of the two closes it.
    if (cancel_.stop_requested()) {
      queue->Close();
      return queue;
    }
    updateChan_ = std::move(queue);
  }
  return updateChan_;
}

void Client::OnConfigChange(std::function<void(const ChangeEvent&)> handler) {
  std::lock_guard lock(listenersMu_);
  listeners_.emplace_back([this, handler = std::move(handler)] {
    const std::shared_ptr<UpdateQueue> queue = WatchUpdate();
    while (auto event = queue->Receive()) {
      handler(*event);
    }
  });
}

std::string Client::GetStringValueWithNameSpace(const std::string& namespaceName,
                                                const std::string& key,
                                                const std::string& defaultValue) {
  auto [value, found] = caches_.mustGetCache(namespaceName)->get(key);
  if (!found || value.empty()) {
    return defaultValue;
  }
  return value;
}

std::string Client::GetStringValue(const std::string& key, const std::string& defaultValue) {
  return GetStringValueWithNameSpace(kDefaultNamespace, key, defaultValue);
}

std::string Client::GetNameSpaceContent(const std::string& namespaceName,
                                        const std::string& defaultValue) {
  return GetStringValueWithNameSpace(namespaceName, std::string(kContentKey), defaultValue);
}

std::vector<std::string> Client::GetAllKeys(const std::string& namespaceName) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : caches_.mustGetCache(namespaceName)->dump()) {
    keys.push_back(key);
  }
  return keys;
}

lib::base::Error Client::preload() {
  lib::base::Error err = longPoller_->preload();
  if (err.Ok()) {
    return err;
  }
  if (!conf_->EnableLocalCache) {
    return err.Wrap(lib::base::Sprintf(kServiceFailed, conf_->IP));
  }
  if (auto loadErr = loadLocal(); !loadErr.Ok()) {
    return loadErr.Wrap(lib::base::Sprintf(kServiceAndDumpFailed, conf_->IP, err));
  }
  // The settings may be days old: whoever reads the journal must see that they came from the
  // dump, and from when.
  const std::string path = getDumpFileName();
  lib::logs::Waringf(kStartedFromDump, conf_->IP, err, path, modificationTime(path));
  return {};
}

lib::base::Error Client::handleNamespaceUpdate(const std::string& namespaceName) {
  auto event = sync(namespaceName);
  if (!event.Ok()) {
    return event.Err();
  }
  if (event->has_value()) {
    deliveryChangeEvent(std::move(**event));
  }
  return {};
}

lib::base::Result<std::optional<ChangeEvent>> Client::sync(const std::string& namespaceName) {
  const std::string url = configURL(*conf_, namespaceName, getReleaseKey(namespaceName));
  auto body = requester_->request(url, cancel_.get_token());
  if (!body.Ok()) {
    return body.Err();
  }
  if (body->empty()) {
    return std::optional<ChangeEvent>();
  }
  result answer;
  try {
    auto json = ParseJson(*body);
    if (json.is_discarded()) {
      return lib::base::Error("decode config " + namespaceName + ": malformed JSON");
    }
    if (!json.is_object() && !json.is_null()) {
      return lib::base::Error("decode config " + namespaceName + ": not a JSON object");
    }
    if (auto err = Decoder("json").Decode(FromJson(json), answer); !err.Ok()) {
      return err.Wrap("decode config " + namespaceName);
    }
  } catch (const std::bad_alloc&) {
    // Runs on the polling thread, which nothing may leave by an exception.
    return lib::base::Error("decode config " + namespaceName + ": " + std::string(kOutOfMemory));
  }
  return handleResult(answer);
}

std::optional<ChangeEvent> Client::handleResult(const result& answer) {
  ChangeEvent event{answer.NamespaceName, {}};
  auto c = caches_.mustGetCache(answer.NamespaceName);
  const auto old = c->dump();
  for (const auto& [key, value] : old) {
    if (!answer.Configurations.contains(key)) {
      c->del(key);
      event.Changes[key] = Change{value, "", ChangeType::DELETE};
    }
  }
  for (const auto& [key, value] : answer.Configurations) {
    c->set(key, value);
    auto it = old.find(key);
    if (it == old.end()) {
      event.Changes[key] = Change{"", value, ChangeType::ADD};
    } else if (it->second != value) {
      event.Changes[key] = Change{it->second, value, ChangeType::MODIFY};
    }
  }
  setReleaseKey(answer.NamespaceName, answer.ReleaseKey);
  if (conf_->EnableLocalCache) {
    (void)dump();  // a stale dump only matters at the next start without the service
  }
  if (event.Changes.empty()) {
    return std::nullopt;
  }
  return event;
}

void Client::deliveryChangeEvent(ChangeEvent event) {
  std::shared_ptr<UpdateQueue> queue;
  {
    std::lock_guard lock(updateMu_);
    queue = updateChan_;
  }
  if (!queue || cancel_.stop_requested()) {
    return;  // nobody is watching
  }
  (void)queue->Send(std::move(event));  // false: the client stopped first
}

std::string Client::getReleaseKey(const std::string& namespaceName) const {
  return releaseKeyRepo_.get(namespaceName).first;
}

void Client::setReleaseKey(const std::string& namespaceName, const std::string& releaseKey) {
  releaseKeyRepo_.set(namespaceName, releaseKey);
}

std::string Client::getDumpFileName() const {
  return "." + conf_->AppID + "_" + conf_->Cluster;
}

lib::base::Error Client::dump() const {
  return caches_.dump(getDumpFileName());
}

lib::base::Error Client::loadLocal() {
  return caches_.load(getDumpFileName());
}

std::shared_ptr<Client> NewClient(Conf conf) {
  return std::make_shared<Client>(std::move(conf));
}

namespace {

struct Defaults {
  std::mutex mu;
  std::shared_ptr<Client> current;               // guarded by mu
  std::vector<std::shared_ptr<Client>> retired;  // replaced clients keep running; guarded by mu
};

// Never destroyed: listener threads may still use the default client while the process ends.
Defaults& defaults() {
  static lib::base::NoDestructor<Defaults> d;
  return *d;
}

// Shuts every default client down at exit, so no poll, delivery or callback runs while statics
// go away.
void stopDefaultsAtExit() {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(defaults().mu);
    clients = defaults().retired;
    if (defaults().current) {
      clients.push_back(defaults().current);
    }
  }
  for (auto& c : clients) {
    c->Shutdown();
  }
}

}  // namespace

lib::base::Error Start(std::chrono::milliseconds pollInterval) {
  auto conf = NewConfWithENV();
  if (!conf.Ok()) {
    return StartWithConfFile(kConfFileName, pollInterval);
  }
  conf->PollInterval = pollInterval;
  return StartWithConf(std::move(conf).Value());
}

lib::base::Error StartWithConfFile(const std::string& path,
                                   std::chrono::milliseconds pollInterval) {
  auto conf = NewConf(path);
  if (!conf.Ok()) {
    return conf.Err();
  }
  conf->PollInterval = pollInterval;
  return StartWithConf(std::move(conf).Value());
}

lib::base::Error StartWithConf(Conf conf) {
  if (conf.TagName.empty()) {
    conf.TagName = kDefaultTagName;
  }
  auto client = NewClient(std::move(conf));
  {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(&stopDefaultsAtExit); });
    std::lock_guard lock(defaults().mu);
    if (defaults().current) {
      defaults().retired.push_back(std::move(defaults().current));
    }
    defaults().current = client;
  }
  return client->Start();
}

std::shared_ptr<Client> DefaultClient() {
  std::lock_guard lock(defaults().mu);
  return defaults().current;
}

}  // namespace lib::vornic
