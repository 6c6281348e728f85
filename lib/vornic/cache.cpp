#include "lib/vornic/cache.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/base/file.h"
#include "lib/vornic/requester.h"

namespace lib::vornic {

namespace {

lib::base::Error sysError(const std::string& what) {
  return lib::base::Error(what + ": " + std::strerror(errno));
}

// The dump file's bytes. Only a regular file is read, and only up to the largest body a fetch
// accepts (the dump of one such namespace): whoever can write the working directory could
// otherwise hold start-up for ever with a FIFO there, or fill the memory with a link to
// /dev/zero or an enormous file. The open does not block, so a FIFO is refused, not waited on.
lib::base::Result<std::string> readDumpFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return sysError("open " + path);
  }
  const struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return sysError("stat " + path);
  }
  if (!S_ISREG(st.st_mode)) {
    return lib::base::Error("read " + path + ": not a regular file");
  }
  const auto tooLarge = [&path] {
    return lib::base::Error("read " + path + ": larger than " + std::to_string(kMaxBodyBytes) +
                            " bytes");
  };
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxBodyBytes) {
    return tooLarge();
  }
  // Room for one byte more than fstat saw, so the end is seen in one pass; a file that grew
  // since is read on, but never past the bound.
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  while (true) {
    if (got == bytes.size()) {
      if (got > kMaxBodyBytes) {
        return tooLarge();
      }
      bytes.resize(std::min(2 * got, kMaxBodyBytes + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return sysError("read " + path);
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace

std::pair<std::string, bool> cache::get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = kv_.find(key);
  if (it == kv_.end()) {
    return {std::string(), false};
  }
  return {it->second, true};
}

void cache::set(const std::string& key, const std::string& value) {
  std::unique_lock lock(mu_);
  kv_[key] = value;
}

void cache::del(const std::string& key) {
  std::unique_lock lock(mu_);
  kv_.erase(key);
}

std::map<std::string, std::string> cache::dump() const {
  std::shared_lock lock(mu_);
  return kv_;
}

std::shared_ptr<cache> namespaceCache::mustGetCache(const std::string& namespaceName) {
  {
    std::shared_lock lock(lock_);
    auto it = caches_.find(namespaceName);
    if (it != caches_.end()) {
      return it->second;
    }
  }
  std::unique_lock lock(lock_);
  auto& slot = caches_[namespaceName];
  if (!slot) {
    slot = std::make_shared<cache>();
  }
  return slot;
}

void namespaceCache::drain() {
  std::unique_lock lock(lock_);
  caches_.clear();
}

NamespaceMap namespaceCache::snapshot() const {
  std::shared_lock lock(lock_);
  NamespaceMap all;
  for (const auto& [name, c] : caches_) {
    all[name] = c->dump();
  }
  return all;
}

lib::base::Error namespaceCache::dump(const std::string& path) const {
  const std::string bytes = EncodeDump(snapshot());
  // The working directory may be writable by others: ReplaceFile lets none of them steer it.
  return lib::base::ReplaceFile(path, bytes, 0600);
}

lib::base::Error namespaceCache::load(const std::string& path) {
  drain();
  auto bytes = readDumpFile(path);
  if (!bytes.Ok()) {
    return bytes.Err();
  }
  auto decoded = DecodeDump(*bytes);
  if (!decoded.Ok()) {
    return decoded.Err();
  }
  for (const auto& [name, entries] : *decoded) {
    auto c = mustGetCache(name);
    for (const auto& [key, value] : entries) {
      c->set(key, value);
    }
  }
  return {};
}

std::string namespaceCache::namespaceNames() const {
  std::shared_lock lock(lock_);
  std::string names;
  for (const auto& [name, c] : caches_) {
    names += (names.empty() ? "" : ",") + name;
  }
  return names;
}

lib::base::Result<Value> namespaceCache::decodedNamespaces() const {
  std::shared_lock lock(lock_);
  Value all = Value::Map();
  for (const auto& [name, c] : caches_) {
    const bool yaml = name.find(".yaml") != std::string::npos;
    const bool json = !yaml && name.find(".json") != std::string::npos;
    if (yaml || json) {
      auto [content, found] = c->get(std::string(kContentKey));
      if (!found || content.empty()) {
        continue;
      }
      auto document = yaml ? ParseYamlMap(content) : ParseJsonMap(content);
      if (!document.Ok()) {
        return document.Err().Wrap("decode " + name);
      }
      all.map.emplace_back(name, std::move(document).Value());
      continue;
    }
    Value entries = Value::Map();
    for (auto& [key, value] : c->dump()) {
      entries.map.emplace_back(key, Value::Text(std::move(value)));
    }
    all.map.emplace_back(name, std::move(entries));
  }
  return all;
}

}  // namespace lib::vornic
