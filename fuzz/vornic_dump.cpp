// The local dump file as read back at a start without the configuration service: any bytes may
// be on disk. Whatever reads must write back to a stream that reads to the same namespaces, and
// the documents it holds decode within the same bounds as fetched ones.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "lib/vornic/cache.h"
#include "lib/vornic/dump.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = lib::vornic::DecodeDump(input);
  if (!decoded.Ok()) {
    FUZZ_CHECK(!decoded.Err().Message().empty());
    return 0;
  }
  const std::string encoded = lib::vornic::EncodeDump(*decoded);
  auto again = lib::vornic::DecodeDump(encoded);
  FUZZ_CHECK(again.Ok());
  FUZZ_CHECK(*again == *decoded);

  // As a start from the dump fills the namespace set and then decodes it.
  lib::vornic::namespaceCache caches;
  for (const auto& [name, entries] : *decoded) {
    auto c = caches.mustGetCache(name);
    for (const auto& [key, value] : entries) {
      c->set(key, value);
    }
  }
  // A document it cannot read within bounds is named in the error.
  auto documents = caches.decodedNamespaces();
  FUZZ_CHECK(documents.Ok() || documents.Err().Message().rfind("decode ", 0) == 0);
  return 0;
}
