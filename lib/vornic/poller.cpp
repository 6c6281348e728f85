/*
 * Asks the notification endpoint which namespaces changed and runs the handler for each one
 * reported. The numbers held in the repo go out with each request, and a number moves forward only
 * after its handler succeeds, so a failed namespace is sent with its old number next time. One
 * cycle can run on the caller's thread through preload, or repeatedly on a background thread
 * between start and stop.
 */
#include "lib/vornic/poller.h"

#include <new>

#include <nlohmann/json.hpp>

#include "lib/base/sleep.h"
#include "lib/vornic/decoder.h"
#include "lib/vornic/value.h"

namespace lib::vornic {

void notificatonRepo::setNotificationID(const std::string& namespaceName, std::int64_t id) {
  std::unique_lock lock(mu_);
  ids_[namespaceName] = id;
}

std::map<std::string, std::int64_t> notificatonRepo::snapshot() const {
  std::shared_lock lock(mu_);
  return ids_;
}

// Works on a snapshot, so the lock is not held while the JSON is built. A single entry
// "application" at -1 gives [{"namespaceName":"application","notificationId":-1}].
std::string notificatonRepo::toString() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [name, id] : snapshot()) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    if (!name.empty()) {
      item["namespaceName"] = name;
    }
    if (id != 0) {
      item["notificationId"] = id;
    }
    list.push_back(std::move(item));
  }
  // Names arrive from outside and need not be valid UTF-8; such bytes are replaced, not fatal.
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

longPoller::longPoller(std::shared_ptr<const Conf> conf, std::chrono::milliseconds interval,
                       notificationHandler handler, std::shared_ptr<requester> transport)
    : conf_(std::move(conf)),
      pollerInterval_(interval),
      requester_(transport ? std::move(transport) : std::make_shared<httprequester>(kPollTimeout)),
      handler_(std::move(handler)) {
  // Since -1 is not zero, toString writes it out; a starting number of 0 would be left out of the
  // request.
  for (const auto& name : conf_->NameSpaceNames) {
    notifications_.setNotificationID(name, -1);
  }
}

longPoller::~longPoller() {
  stop();
}

// Passes no stop token, so stop() cannot cut this exchange short.
lib::base::Error longPoller::preload() {
  return pumpUpdates();
}

void longPoller::start() {
  std::lock_guard lock(threadMu_);
  if (stopped_ || thread_.joinable()) {
    return;
  }
  thread_ = std::jthread([this](std::stop_token stop) { watchUpdates(stop); });
}

void longPoller::stop() {
  // Joined only after threadMu_ is released: a handler calling stop() on the polling thread needs
  // that mutex, and joining under it would deadlock.
  std::jthread finished;
  {
    std::lock_guard lock(threadMu_);
    if (!thread_.joinable()) {
      return;
    }
    stopped_ = true;
    thread_.request_stop();
    // A thread cannot join itself, so it is detached and its loop ends on the stop request made
    // above.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
      return;
    }
    finished = std::move(thread_);
  }
  finished.join();
}

void longPoller::watchUpdates(std::stop_token stop) {
  // Failures are retried after the next interval, without limit.
  while (lib::base::SleepFor(stop, pollerInterval_)) {
    (void)pumpUpdates(stop);
  }
}

lib::base::Result<std::vector<notification>> longPoller::poll(std::stop_token stop) {
  const std::string url = notificationURL(*conf_, notifications_.toString());
  auto body = requester_->request(url, stop);
  if (!body.Ok()) {
    return body.Err();
  }
  std::vector<notification> list;
  if (body->empty()) {
    return list;
  }
  try {
    auto json = ParseJson(*body);
    if (json.is_discarded()) {
      return lib::base::Error("decode notifications: malformed JSON");
    }
    if (json.is_null()) {
      return list;
    }
    if (!json.is_array()) {
      return lib::base::Error("decode notifications: not a JSON array");
    }
    Decoder decoder("json");
    for (const auto& item : json) {
      if (!item.is_object() && !item.is_null()) {
        return lib::base::Error("decode notifications: an item is not a JSON object");
      }
      notification n;
      if (auto err = decoder.Decode(FromJson(item), n); !err.Ok()) {
        return err.Wrap("decode notifications");
      }
      list.push_back(std::move(n));
    }
  } catch (const std::bad_alloc&) {
    // Runs on the polling thread, which nothing may leave by an exception.
    return lib::base::Error("decode notifications: " + std::string(kOutOfMemory));
  }
  return list;
}

// The token reaches only the exchange: once an answer is in, all its items are handled even if a
// stop is requested.
lib::base::Error longPoller::pumpUpdates(std::stop_token stop) {
  auto answer = poll(stop);
  if (!answer.Ok()) {
    return answer.Err();
  }
  lib::base::Error last;
  for (const auto& n : *answer) {
    // One failure does not hold back the remaining namespaces. If a stands at 5 and its handler
    // fails for 6, a stays at 5.
    if (auto err = handler_(n.NamespaceName); !err.Ok()) {
      last = err;
      continue;
    }
    notifications_.setNotificationID(n.NamespaceName, n.NotificationID);
  }
  return last;
}

std::unique_ptr<poller> newLongPoller(std::shared_ptr<const Conf> conf,
                                      std::chrono::milliseconds interval,
                                      notificationHandler handler) {
  return std::make_unique<longPoller>(std::move(conf), interval, std::move(handler));
}

}  // namespace lib::vornic
