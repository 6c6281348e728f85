// A small in-memory store of values by key in named groups, shared within the process through
// SharedCache. No expiry, no size limit; a group lives from its first Set on.
//
//   lib::db::SharedCache.Set("token", std::string("abc"));          // group "default"
//   lib::db::SharedCache.Set("token", 42, "club");                  // group "club"
//   std::any v = lib::db::SharedCache.Get("token", "club");         // empty when absent
#pragma once

#include <any>
#include <concepts>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace lib::db {

inline constexpr char kDefaultCacheGroup[] = "default";

// Every operation takes optional group names after its other arguments; only the first counts,
// and none means "default". The empty text names a group of its own. Values are held as passed
// (a pointer stays a pointer to the caller's object). Safe for concurrent use.
class Cache {
 public:
  Cache();

  // Replaces the group "default" by an empty one; other groups are untouched.
  void Init();

  template <std::convertible_to<std::string_view>... G>
  void Set(std::string_view key, std::any value, const G&... groups) {
    setIn(groupOf(groups...), key, std::move(value));
  }
  // The value, or an empty std::any when the group or the key is absent. Never creates a group.
  template <std::convertible_to<std::string_view>... G>
  std::any Get(std::string_view key, const G&... groups) const {
    return getIn(groupOf(groups...), key);
  }
  // Removes the key when the group and the key exist; otherwise nothing happens.
  template <std::convertible_to<std::string_view>... G>
  void Del(std::string_view key, const G&... groups) {
    delIn(groupOf(groups...), key);
  }

 private:
  using Group = std::map<std::string, std::any, std::less<>>;

  static std::string_view groupOf() { return kDefaultCacheGroup; }
  template <class First, class... Rest>
  static std::string_view groupOf(const First& first, const Rest&...) {
    return std::string_view(first);
  }
  void setIn(std::string_view group, std::string_view key, std::any value);
  std::any getIn(std::string_view group, std::string_view key) const;
  void delIn(std::string_view group, std::string_view key);

  mutable std::shared_mutex mu_;
  std::map<std::string, Group, std::less<>> data_;  // guarded by mu_; "default" always there
};

namespace cache_detail {
Cache& sharedCache();
}  // namespace cache_detail

// The process's one cache, created during program initialisation with "default" empty, and
// never destroyed, so it is usable from any static initialiser or destructor that includes
// this header.
inline Cache& SharedCache = cache_detail::sharedCache();

}  // namespace lib::db
