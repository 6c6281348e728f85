// A namespace document from the configuration service, YAML or JSON, decoded into the service
// configuration as start-up and every reload do, then summarised as start-up prints it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "fuzz/fuzz_check.h"
#include "lib/vornic/cache.h"
#include "lib/vornic/value.h"

namespace {

void hold(lib::vornic::namespaceCache& caches, const std::string& namespaceName,
          std::string_view document) {
  caches.mustGetCache(namespaceName)
      ->set(std::string(lib::vornic::kContentKey), std::string(document));
}

void decode(const std::string& namespaceName, std::string_view document, const std::string& tagName,
            bool oneNamespace) {
  lib::vornic::namespaceCache caches;
  hold(caches, namespaceName, document);
  config::EntityServer fresh;
  (void)caches.decode(fresh, oneNamespace, tagName);
  (void)config::SummaryText(fresh);

  // A reload decodes over a record whose sections already exist: they are filled in place.
  config::EntityServer filled;
  filled.Log = std::make_shared<config::EntityLog>();
  filled.Mysql = std::make_shared<config::EntityMysql>();
  filled.Redis = std::make_shared<config::EntityRedis>();
  filled.RecordMount[1] = 1;
  (void)caches.decode(filled, oneNamespace, tagName);
  (void)config::SummaryText(filled);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  decode("application.json", input, "json", true);

  // A YAML document past the reading bounds fails every decode of it in the same way and fills
  // nothing; one decode shows that, and keeps the time of such inputs (each read runs up to the
  // bounds) well inside the fuzzer's time-out.
  auto read = lib::vornic::ParseYamlMap(input);
  if (!read.Ok()) {
    lib::vornic::namespaceCache caches;
    hold(caches, "application.yaml", input);
    config::EntityServer record;
    const lib::base::Error err = caches.decode(record, true, "yaml");
    FUZZ_CHECK(err.Message() == "decode application.yaml: " + read.Err().Message());
    FUZZ_CHECK(config::SummaryText(record) == config::SummaryText(config::EntityServer{}));
    return 0;
  }
  decode("application.yaml", input, "yaml", true);
  decode("application.yaml", input, "yaml", false);
  return 0;
}
