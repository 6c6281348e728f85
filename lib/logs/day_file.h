// The file a logger appends one day's lines to: "%s/%s-%04d-%02d-%02d.log".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace lib::logs {

inline constexpr std::string_view kFileNameFormat = "%s/%s-%04d-%02d-%02d.log";

struct Date {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;    // 1 to 31
  friend bool operator==(const Date&, const Date&) = default;
};

// The local calendar date of a time.
Date LocalDate(std::chrono::system_clock::time_point when);

// The directory the files of `dir` go to: no directory means the working directory, not the root
// that "%s/" would make of it.
std::string_view LogDirectory(std::string_view dir);

// Writes all of `data` to `fd`; what the descriptor refuses is dropped.
void WriteAll(int fd, std::string_view data);

class DayFile {
 public:
  DayFile() = default;
  DayFile(const DayFile&) = delete;
  DayFile& operator=(const DayFile&) = delete;
  ~DayFile() { Close(); }

  // Closes the open file, then opens the one of `dir`, `name` and `date` for appending, creating
  // the directory (0777 less the umask) when it cannot be examined and the file (0666 less the
  // umask) when it does not exist. Only a regular file is taken, and opening never waits: a FIFO
  // nobody reads would hold the writer, and every caller behind it, for ever. The error says
  // why nothing is open, without naming the directory.
  base::Error Open(std::string_view dir, std::string_view name, Date date);
  bool IsOpen() const { return fd_ >= 0; }
  void Append(std::string_view data) { WriteAll(fd_, data); }
  void Close();

 private:
  int fd_ = -1;
};

}  // namespace lib::logs
