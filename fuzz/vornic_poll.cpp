// The long poll's answer as the configuration service (or anything posing as it) sends it: the
// list is read, each named namespace handed to the handler, and the names and numbers taken
// from the answer go back out in the next poll's address.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "lib/base/error.h"
#include "lib/vornic/poller.h"

namespace {

class scriptedRequester : public lib::vornic::requester {
 public:
  explicit scriptedRequester(std::string body) : body_(std::move(body)) {}
  lib::base::Result<std::string> request(const std::string& url, std::stop_token) override {
    // Names from the answer travel escaped: nothing outside the query alphabet gets through.
    for (unsigned char c : url) {
      FUZZ_CHECK(c > ' ' && c < 0x7f);
    }
    return body_;
  }

 private:
  std::string body_;
};

std::shared_ptr<const lib::vornic::Conf> conf() {
  static const auto c = std::make_shared<const lib::vornic::Conf>(lib::vornic::Conf{
      .AppID = "cron",
      .Cluster = "default",
      .NameSpaceNames = {"application", "cron.yaml"},
      .IP = "127.0.0.1:1",
  });
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  int calls = 0;
  lib::vornic::longPoller poller(
      conf(), std::chrono::milliseconds(1),
      [&calls](const std::string& name) {
        ++calls;
        // Every other namespace fails, so its number must not be remembered.
        return calls % 2 == 0 ? lib::base::Error("refused " + name) : lib::base::Error();
      },
      std::make_shared<scriptedRequester>(std::move(body)));

  auto list = poller.poll();
  if (list.Ok()) {
    FUZZ_CHECK(calls == 0);
  }
  (void)poller.pumpUpdates();
  if (list.Ok()) {
    FUZZ_CHECK(static_cast<std::size_t>(calls) == list->size());
  }
  // The next poll carries what was remembered.
  (void)poller.pumpUpdates();
  (void)poller.notifications().toString();
  return 0;
}
