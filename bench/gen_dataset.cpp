// Deterministic sample data for the ranking job: the club list and a month of rooms and players,
// written as SQL to standard output (pipe it into the mariadb client).
//
//   gen_dataset --size S|M|L|XL [--club-db club] [--zhanji-db zhanji] [--month 2020-10]
//               [--indexes basic|covering]
//
// Sizes: S 60 clubs / 6,000 rooms (demo), M 2,000 / 200,000, L 10,000 / 1,000,000, XL three times
// L; four player rows per room on average, about 2% of rooms without players. Club sizes are
// skewed so that a few clubs are much busier than the rest, as on the real platform.
//
// Indexes: basic, the ones the ranking statement needs to avoid scanning the tables
// (create_room(clubid, topictime), game_friend(hashcode)); covering, the same extended by the
// column each side reads next (create_room(clubid, topictime, hashcode),
// game_friend(hashcode, userid)), so that the join is answered from the indexes alone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// splitmix64: the same sequence on every platform and standard library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::uint64_t Below(std::uint64_t n) { return Next() % n; }

 private:
  std::uint64_t state_;
};

struct Size {
  const char* name;
  int clubs;
  int rooms;
};

constexpr Size kSizes[] = {
    {"S", 60, 6000}, {"M", 2000, 200000}, {"L", 10000, 1000000}, {"XL", 30000, 3000000}};

int usage() {
  std::fprintf(stderr,
               "usage: gen_dataset --size S|M|L|XL [--club-db NAME] [--zhanji-db NAME] "
               "[--month YYYY-MM] [--indexes basic|covering]\n");
  return 2;
}

bool validName(const std::string& s) {
  if (s.empty() || s.size() > 64) {
    return false;
  }
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

int daysIn(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

int main(int argc, char** argv) {
  const Size* size = nullptr;
  std::string clubDb = "club";
  std::string zhanjiDb = "zhanji";
  int year = 2020;
  int month = 10;
  bool covering = false;
  // Every option takes a value: they come in pairs.
  for (int i = 1; i < argc; i += 2) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (value == nullptr) {
      return usage();
    }
    if (arg == "--size") {
      for (const Size& s : kSizes) {
        if (std::strcmp(s.name, value) == 0) {
          size = &s;
        }
      }
    } else if (arg == "--club-db") {
      clubDb = value;
    } else if (arg == "--zhanji-db") {
      zhanjiDb = value;
    } else if (arg == "--indexes") {
      if (std::strcmp(value, "basic") != 0 && std::strcmp(value, "covering") != 0) {
        return usage();
      }
      covering = std::strcmp(value, "covering") == 0;
    } else if (arg == "--month") {
      if (std::sscanf(value, "%4d-%2d", &year, &month) != 2 || month < 1 || month > 12) {
        return usage();
      }
    } else {
      return usage();
    }
  }
  if (size == nullptr || !validName(clubDb) || !validName(zhanjiDb)) {
    return usage();
  }

  Random random(20201020);
  std::FILE* out = stdout;
  std::fprintf(out,
               "SET NAMES utf8mb4;\n"
               "CREATE DATABASE IF NOT EXISTS `%s` CHARACTER SET utf8mb4;\n"
               "CREATE DATABASE IF NOT EXISTS `%s` CHARACTER SET utf8mb4;\n"
               "DROP TABLE IF EXISTS `%s`.`club_friends`;\n"
               "CREATE TABLE `%s`.`club_friends` (\n"
               "  `id` BIGINT NOT NULL PRIMARY KEY,\n"
               "  `name` VARCHAR(64) NOT NULL DEFAULT '',\n"
               "  `kind` TINYINT NOT NULL DEFAULT 0\n"
               ") ENGINE=InnoDB;\n"
               "DROP TABLE IF EXISTS `%s`.`create_room`;\n"
               "CREATE TABLE `%s`.`create_room` (\n"
               "  `hashcode` VARCHAR(40) NOT NULL PRIMARY KEY,\n"
               "  `clubid` BIGINT NOT NULL,\n"
               "  `topictime` DATETIME NOT NULL,\n"
               "  KEY `idx_club_time` (`clubid`, `topictime`%s)\n"
               ") ENGINE=InnoDB;\n"
               "DROP TABLE IF EXISTS `%s`.`game_friend`;\n"
               "CREATE TABLE `%s`.`game_friend` (\n"
               "  `id` BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,\n"
               "  `hashcode` VARCHAR(40) NOT NULL,\n"
               "  `userid` BIGINT NOT NULL,\n"
               "  KEY `idx_hashcode` (`hashcode`%s)\n"
               ") ENGINE=InnoDB;\n"
               "SET autocommit=0;\n",
               clubDb.c_str(), zhanjiDb.c_str(), clubDb.c_str(), clubDb.c_str(), zhanjiDb.c_str(),
               zhanjiDb.c_str(), covering ? ", `hashcode`" : "", zhanjiDb.c_str(), zhanjiDb.c_str(),
               covering ? ", `userid`" : "");

  // Clubs 1..N, plus two rows the job must never rank.
  std::fprintf(
      out,
      "INSERT INTO `%s`.`club_friends` (`id`, `name`, `kind`) VALUES (0,'none',0),(-5,'bad',0)",
      clubDb.c_str());
  for (int c = 1; c <= size->clubs; ++c) {
    std::fprintf(out, ",(%d,'club-%d',%d)", c, c, c % 7 == 0 ? 1 : 0);
  }
  std::fprintf(out, ";\n");

  // Members per club, and a skewed weight so that low-numbered clubs are busiest.
  std::vector<int> members(static_cast<std::size_t>(size->clubs) + 1);
  std::vector<std::uint64_t> cumulative(static_cast<std::size_t>(size->clubs) + 1, 0);
  std::uint64_t total = 0;
  for (int c = 1; c <= size->clubs; ++c) {
    members[static_cast<std::size_t>(c)] = 6 + static_cast<int>(random.Below(60));
    total += 1000000 / static_cast<std::uint64_t>(c + 5) + 1;
    cumulative[static_cast<std::size_t>(c)] = total;
  }
  auto pickClub = [&] {
    const std::uint64_t r = random.Below(total);
    std::size_t lo = 1;
    std::size_t hi = static_cast<std::size_t>(size->clubs);
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (cumulative[mid] > r) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return static_cast<int>(lo);
  };

  const int seconds = daysIn(year, month) * 86400;
  constexpr int kBatch = 1000;
  std::string rooms;
  std::string players;
  long playerRows = 0;
  for (int r = 0; r < size->rooms; ++r) {
    const int club = pickClub();
    const int at = static_cast<int>(random.Below(static_cast<std::uint64_t>(seconds)));
    char line[160];
    std::snprintf(line, sizeof line, "%s('r%08d',%d,'%04d-%02d-%02d %02d:%02d:%02d')",
                  rooms.empty() ? "" : ",", r, club, year, month, at / 86400 + 1, at % 86400 / 3600,
                  at % 3600 / 60, at % 60);
    rooms += line;
    const int count = random.Below(50) == 0 ? 0 : 2 + static_cast<int>(random.Below(5));
    const int pool = members[static_cast<std::size_t>(club)];
    const int first = static_cast<int>(random.Below(static_cast<std::uint64_t>(pool)));
    for (int p = 0; p < count; ++p) {
      // Distinct seats: consecutive members of the club's pool, wrapping around.
      const long user = static_cast<long>(club) * 100000 + 1 + (first + p) % pool;
      std::snprintf(line, sizeof line, "%s('r%08d',%ld)", players.empty() ? "" : ",", r, user);
      players += line;
      ++playerRows;
    }
    if ((r + 1) % kBatch == 0 || r + 1 == size->rooms) {
      std::fprintf(out,
                   "INSERT INTO `%s`.`create_room` (`hashcode`,`clubid`,`topictime`) VALUES %s;\n",
                   zhanjiDb.c_str(), rooms.c_str());
      if (!players.empty()) {
        std::fprintf(out, "INSERT INTO `%s`.`game_friend` (`hashcode`,`userid`) VALUES %s;\n",
                     zhanjiDb.c_str(), players.c_str());
      }
      rooms.clear();
      players.clear();
    }
  }
  std::fprintf(out, "COMMIT;\n");
  std::fprintf(stderr, "gen_dataset: %s: %d clubs, %d rooms, %ld player rows, %s indexes\n",
               size->name, size->clubs, size->rooms, playerRows, covering ? "covering" : "basic");
  return 0;
}
