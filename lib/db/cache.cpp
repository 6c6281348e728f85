/*
 * Keeps a map of groups, each a map of keys to values, behind one reader-writer lock: reads share
 * it, changes take it alone. Replaced or removed values are moved out first and destroyed after
 * unlocking, so a slow destructor, or one that calls the cache again, does not run under the lock.
 */
#include "lib/db/cache.h"

#include <mutex>

#include "lib/base/no_destructor.h"

namespace lib::db {

Cache::Cache() {
  data_.emplace(kDefaultCacheGroup, Group());
}

void Cache::Init() {
  Group fresh;
  std::unique_lock lock(mu_);
  data_[kDefaultCacheGroup].swap(fresh);
  // The old values are released when `fresh` goes, after the lock.
  lock.unlock();
}

void Cache::setIn(std::string_view group, std::string_view key, std::any value) {
  std::unique_lock lock(mu_);
  auto it = data_.find(group);
  if (it == data_.end()) {
    it = data_.emplace(std::string(group), Group()).first;
  }
  auto entry = it->second.find(key);
  if (entry == it->second.end()) {
    it->second.emplace(std::string(key), std::move(value));
  } else {
    entry->second.swap(value);  // the old value dies with `value`, after the lock
    lock.unlock();
  }
}

std::any Cache::getIn(std::string_view group, std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = data_.find(group);
  if (it == data_.end()) {
    return {};
  }
  auto entry = it->second.find(key);
  // The copy is made while the shared lock is held, so a concurrent Set or Del cannot destroy the
  // value midway.
  return entry == it->second.end() ? std::any() : entry->second;
}

void Cache::delIn(std::string_view group, std::string_view key) {
  // Declared before the lock, so it is destroyed after it.
  std::any old;
  std::unique_lock lock(mu_);
  auto it = data_.find(group);
  if (it == data_.end()) {
    return;
  }
  auto entry = it->second.find(key);
  if (entry != it->second.end()) {
    old.swap(entry->second);
    it->second.erase(entry);
  }
}

namespace cache_detail {

Cache& sharedCache() {
  static lib::base::NoDestructor<Cache> cache;  // see SharedCache
  return *cache;
}

}  // namespace cache_detail

}  // namespace lib::db
