#include "lib/logs/day_file.h"

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/base/format.h"

namespace lib::logs {
namespace {

constexpr std::string_view kCannotCreate = "cannot create it: %s";
constexpr std::string_view kNotRegular = "%s is not a regular file";
constexpr std::string_view kCannotOpen = "cannot open %s: %s";

std::string errnoText(int code) {
  return std::system_category().message(code);
}

}  // namespace

Date LocalDate(std::chrono::system_clock::time_point when) {
  const auto t = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count());
  std::tm tm{};
  localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

std::string_view LogDirectory(std::string_view dir) {
  return dir.empty() ? "." : dir;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // a failed write is dropped
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

base::Error DayFile::Open(std::string_view dir, std::string_view name, Date date) {
  Close();
  const std::string directory(LogDirectory(dir));
  std::error_code created;
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) {
    std::filesystem::create_directories(directory, created);
  }
  const std::string path =
      base::Sprintf(kFileNameFormat, directory, name, date.year, date.month, date.day);
  const std::string file = path.substr(directory.size() + 1);
  // O_NONBLOCK makes a FIFO without a reader fail at once (ENXIO) instead of waiting for one;
  // O_NOFOLLOW refuses a link, whatever it points to (ELOOP). A log is data: no execute bits,
  // whatever the umask lets through.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0666);
  if (fd < 0) {
    const int code = errno;
    if (created) {
      return base::Error(base::Sprintf(kCannotCreate, created.message()));
    }
    if (code == ENXIO || code == ELOOP) {
      return base::Error(base::Sprintf(kNotRegular, file));
    }
    return base::Error(base::Sprintf(kCannotOpen, file, errnoText(code)));
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);  // a FIFO with a reader, a device: nothing a day's lines belong in
    return base::Error(base::Sprintf(kNotRegular, file));
  }
  // Writes to a regular file block in any case; the flag is cleared so that the descriptor is
  // what it would have been without the checks.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) {
    (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  fd_ = fd;
  return {};
}

void DayFile::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace lib::logs
