// The configuration fetch's answer: read into the namespace's entries, compared with what was
// held to raise the change event, and the release key it carries sent back in the next fetch.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "lib/vornic/client.h"

namespace {

class scriptedRequester : public lib::vornic::requester {
 public:
  explicit scriptedRequester(std::string body) : body_(std::move(body)) {}
  lib::base::Result<std::string> request(const std::string& url, std::stop_token) override {
    // The path is escaped; the release key the service sent goes back as it came.
    const std::size_t query = url.find("?releaseKey=");
    FUZZ_CHECK(query != std::string::npos);
    for (unsigned char c : url.substr(0, query)) {
      FUZZ_CHECK(c > ' ' && c < 0x7f);
    }
    return body_;
  }

 private:
  std::string body_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  lib::vornic::Client client(
      lib::vornic::Conf{
          .AppID = "cron",
          .Cluster = "default",
          .NameSpaceNames = {"application"},
          .IP = "127.0.0.1:1",
      },
      std::make_unique<scriptedRequester>(std::move(body)));

  auto first = client.sync("application");
  if (first.Ok() && first->has_value()) {
    const lib::vornic::ChangeEvent& event = **first;
    FUZZ_CHECK(!event.Changes.empty());
    for (const auto& [key, change] : event.Changes) {
      FUZZ_CHECK(change.ChangeType == lib::vornic::ChangeType::ADD);
      FUZZ_CHECK(client.GetStringValueWithNameSpace(event.Namespace, key, "\x01") ==
                 (change.NewValue.empty() ? "\x01" : change.NewValue));
    }
  }
  // The same answer again changes nothing.
  auto second = client.sync("application");
  if (first.Ok()) {
    FUZZ_CHECK(second.Ok() && !second->has_value());
  }
  (void)client.caches().decodedNamespaces();
  return 0;
}
