// The change-notification long poller: asks the service which namespaces changed and hands each
// one to the client's handler, remembering a namespace's new number only once it was handled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/fields.h"
#include "lib/base/result.h"
#include "lib/vornic/conf.h"
#include "lib/vornic/requester.h"

namespace lib::vornic {

struct notification {
  std::string NamespaceName;
  std::int64_t NotificationID = 0;

  static constexpr auto Fields() {
    using lib::base::Field;
    return std::tuple{
        Field{"NamespaceName", &notification::NamespaceName, R"(json:"namespaceName,omitempty")"},
        Field{"NotificationID", &notification::NotificationID,
              R"(json:"notificationId,omitempty")"}};
  }
  friend bool operator==(const notification&, const notification&) = default;
};

// Namespace name to the last notification number acted on; safe for use from several threads.
class notificatonRepo {
 public:
  void setNotificationID(const std::string& namespaceName, std::int64_t id);
  std::map<std::string, std::int64_t> snapshot() const;
  // Compact JSON array of every entry; an empty name or a zero number is left out.
  std::string toString() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::int64_t> ids_;  // guarded by mu_
};

using notificationHandler = std::function<lib::base::Error(const std::string& namespaceName)>;

class poller {
 public:
  virtual ~poller() = default;
  virtual lib::base::Error preload() = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
};

class longPoller : public poller {
 public:
  // Watches every name of conf.NameSpaceNames from the number -1, so the first poll reports
  // them all. `transport` defaults to an HTTP requester with the long-poll time-out.
  longPoller(std::shared_ptr<const Conf> conf, std::chrono::milliseconds interval,
             notificationHandler handler, std::shared_ptr<requester> transport = nullptr);
  ~longPoller() override;  // stops and joins the polling thread
  longPoller(const longPoller&) = delete;
  longPoller& operator=(const longPoller&) = delete;

  lib::base::Error preload() override;  // one pumpUpdates on the caller's thread
  // Launches the polling thread; the first poll follows one interval later. A stopped poller
  // does not start again.
  void start() override;
  // Ends the polling thread: a wait or an exchange in progress is cut short, and the call
  // returns once the thread is gone (unless made from the polling thread itself).
  void stop() override;

  // One poll and the handling of its answer; the error of the last failed handler call.
  lib::base::Error pumpUpdates(std::stop_token stop = {});
  // One exchange with the long-poll endpoint; an empty answer is an empty list.
  lib::base::Result<std::vector<notification>> poll(std::stop_token stop = {});

  notificatonRepo& notifications() { return notifications_; }

 private:
  void watchUpdates(std::stop_token stop);

  std::shared_ptr<const Conf> conf_;
  std::chrono::milliseconds pollerInterval_;
  std::shared_ptr<requester> requester_;
  notificatonRepo notifications_;
  notificationHandler handler_;
  std::mutex threadMu_;
  bool stopped_ = false;  // guarded by threadMu_
  std::jthread thread_;   // guarded by threadMu_; declared last: joins before the rest goes
};

std::unique_ptr<poller> newLongPoller(std::shared_ptr<const Conf> conf,
                                      std::chrono::milliseconds interval,
                                      notificationHandler handler);

}  // namespace lib::vornic
