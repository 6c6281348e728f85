// The entries of every fetched namespace, the local dump file of them all, and their decoding
// into a caller's record.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/vornic/decoder.h"
#include "lib/vornic/dump.h"
#include "lib/vornic/value.h"

namespace lib::vornic {

// One namespace's entries; safe for use from several threads at once.
class cache {
 public:
  // The value and whether the key is present (the value may be empty).
  std::pair<std::string, bool> get(const std::string& key) const;
  void set(const std::string& key, const std::string& value);
  void del(const std::string& key);                 // removes the key if present
  std::map<std::string, std::string> dump() const;  // a snapshot taken in one traversal

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> kv_;  // guarded by mu_
};

inline constexpr std::string_view kContentKey = "content";

// What a decode into a record left out, for its caller to report (see Decoder).
struct DecodeNotes {
  // Where the record was read from: the namespace decoded alone in one-namespace mode, else the
  // names of the namespace set, joined by ",".
  std::string Namespace;
  std::vector<std::pair<std::string, std::string>> Ignored;  // Decoder::Ignored
  std::vector<std::string> Dropped;                          // Decoder::Dropped
};

// The namespace set. Its lock guards the map of caches only; the caches guard themselves.
class namespaceCache {
 public:
  // Never fails: a name not yet held gets an empty cache.
  std::shared_ptr<cache> mustGetCache(const std::string& namespaceName);
  void drain();
  // Writes the dump file: owner-only, and atomically (a temporary file beside it, then a
  // rename), since it holds every secret of the configuration and a later start may rely on it.
  lib::base::Error dump(const std::string& path) const;
  // Replaces the set by the dump file's content; the set is empty when that fails. Only a
  // regular file of at most kMaxBodyBytes is read.
  lib::base::Error load(const std::string& path);
  NamespaceMap snapshot() const;

  // Fills `record` from the set. Namespaces whose name contains ".yaml" (else ".json") are read
  // as one document held under "content"; others give their plain entries. In one-namespace
  // mode with exactly one namespace decoded, the record is filled from that one alone.
  // A document past the bounds of ParseYamlMap, or running out of memory, is an error and fills
  // nothing. `notes`, when given, learns what the decode left out; it stays empty when no record
  // was decoded at all (a document could not be read).
  template <class T>
  lib::base::Error decode(T& record, bool oneNamespace, const std::string& tagName,
                          std::optional<DecodeNotes>* notes = nullptr) const {
    try {
      auto all = decodedNamespaces();
      if (!all.Ok()) {
        return all.Err();
      }
      const bool alone = oneNamespace && all->map.size() == 1;
      const Value& input = alone ? all->map.front().second : *all;
      Decoder decoder(tagName);
      lib::base::Error err = decoder.Decode(input, record);
      if (notes != nullptr) {
        *notes = DecodeNotes{alone ? all->map.front().first : namespaceNames(), decoder.Ignored(),
                             decoder.Dropped()};
      }
      return err;
    } catch (const std::bad_alloc&) {
      return lib::base::Error("decode: " + std::string(kOutOfMemory));
    }
  }

  // Namespace name to its decoded value, as decode reads it; the error of the first document
  // that cannot be read within bounds, prefixed "decode <namespace>: ".
  lib::base::Result<Value> decodedNamespaces() const;

 private:
  std::string namespaceNames() const;  // every name of the set, joined by ","

  mutable std::shared_mutex lock_;
  std::map<std::string, std::shared_ptr<cache>> caches_;  // guarded by lock_
};

}  // namespace lib::vornic
