/*
 * Writes a complete temporary file, then renames it over the target; the first error skips the
 * remaining writing steps and leads to cleanup.
 */
#include "lib/base/file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lib::base {

namespace {

// Reads errno, so call it before anything else can change it.
Error sysError(const std::string& what) {
  return Error(what + ": " + std::strerror(errno));
}

Error writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return sysError("write " + path);
    }
    // If write takes 4 of 10 bytes, the next round sends the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Error ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    return sysError("create a temporary file for " + path);
  }
  Error err;
  if (::fchmod(fd, mode) != 0) {
    err = sysError("chmod " + tmp);
  }
  if (err.Ok()) {
    err = writeAll(fd, bytes, tmp);
  }
  // Contents reach the disk before the name points at them.
  if (err.Ok() && ::fsync(fd) != 0) {
    err = sysError("sync " + tmp);
  }
  // Runs even after a failure, whose error it keeps.
  if (::close(fd) != 0 && err.Ok()) {
    err = sysError("close " + tmp);
  }
  if (err.Ok() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = sysError("rename " + tmp);
  }
  if (!err.Ok()) {
    ::unlink(tmp.c_str());
  }
  return err;
}

}  // namespace lib::base
