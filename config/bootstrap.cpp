#include "config/bootstrap.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "lib/base/fields.h"
#include "lib/base/no_destructor.h"
#include "lib/base/type_traits.h"
#include "lib/logs/logger.h"
#include "lib/vornic/cache.h"
#include "lib/vornic/client.h"
#include "lib/vornic/decoder.h"
#include "pkg/redis/holder.h"

namespace config {
namespace {

void printLine(std::string_view prefix, std::string_view text) {
  std::string line(prefix);
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

bool logChanged(const EntityLog& a, const EntityLog& b) {
  return a.Dir != b.Dir || a.File != b.File || a.Level != b.Level || a.SaveFile != b.SaveFile;
}

// The sections the program acts on, by field name; the others are only printed.
constexpr std::string_view kActedOn[] = {"Log", "Mysql", "ZjMysql", "Redis"};

// The warnings for one section the program acts on, `name` as the document names it.
void warnSection(bool present, const std::string& name, const lib::vornic::DecodeNotes& notes) {
  if (present) {
    for (const auto& [where, key] : notes.Ignored) {
      if (where == name) {
        lib::logs::Waringf(kUnknownSetting, name + "." + key);
      }
    }
  } else if (std::find(notes.Dropped.begin(), notes.Dropped.end(), name) != notes.Dropped.end()) {
    lib::logs::Waringf(kBrokenSection, name, notes.Namespace);
  } else {
    lib::logs::Waringf(kNoSection, name, notes.Namespace);
  }
}

// The warnings for what a decode of `record` left out of the sections the program acts on; a
// section that did not decode is only reported when `record` is published all the same.
void warnLeftOut(const EntityServer& record, const lib::vornic::DecodeNotes& notes,
                 const std::string& tagName) {
  lib::base::ForEachField(record, [&](const auto& field, const auto& section) {
    if constexpr (lib::base::IsSharedPtr<std::remove_cvref_t<decltype(section)>>::value) {
      if (std::find(std::begin(kActedOn), std::end(kActedOn), field.name) == std::end(kActedOn)) {
        return;
      }
      warnSection(section != nullptr,
                  std::string(lib::vornic::decoding::WantedName(field.name, field.tags, tagName)),
                  notes);
    }
  });
}

std::string tagName() {
  return lib::vornic::DefaultClient()->conf().TagName;
}

// The record the configuration client decodes into; it writes it on its listener thread for
// the life of the process, so it is never destroyed.
// Held while the listener replaces clientRecord() and handles the change, and while start-up
// reads it.
std::mutex& clientRecordMutex() {
  static lib::base::NoDestructor<std::mutex> mu;
  return *mu;
}

EntityServer& clientRecord() {
  static lib::base::NoDestructor<EntityServer> record;
  return *record;
}

}  // namespace

void Reload(const EntityServer& next, const lib::base::Error& err) {
  if (!err.Ok()) {
    printLine(kChangeErrorPrefix, err.Message());
    return;
  }
  {
    // Lock order: the configuration lock, then the logger's and the Redis holder's.
    std::unique_lock lock(Mutex());
    const EntityServer& current = CurrentLocked();
    if (next.Log && (!current.Log || logChanged(*next.Log, *current.Log))) {
      lib::logs::Init(next.Log->Dir, next.Log->File, next.Log->Level, next.Log->SaveFile);
    }
    if (next.Redis && (!current.Redis || !(*next.Redis == *current.Redis))) {
      const EntityRedis& r = *next.Redis;
      if (auto redisErr = pkg::redis::Init(r.Addr, r.Password, r.DB, r.PoolSize, r.PoolTimeout);
          !redisErr.Ok()) {
        lib::logs::Waringf(kRedisUpgradeFailed, redisErr);
      } else {
        lib::logs::Info(kRedisUpgradeSuccess);
      }
    }
    CurrentLocked() = next;
  }
  loadConfig(Current());
}

void Init(std::chrono::milliseconds pollInterval) {
  EntityServer& record = clientRecord();
  std::optional<lib::vornic::DecodeNotes> first;
  const lib::base::Error err = lib::vornic::StartAndUnmarshalOnChange(
      record, first,
      [](const lib::vornic::ChangeEvent&, const lib::base::Error& decodeErr,
         const lib::vornic::DecodeNotes& notes) {
        Reload(clientRecord(), decodeErr);
        if (decodeErr.Ok()) {
          // After the reload, so the lines go where a changed log section now sends them.
          warnLeftOut(clientRecord(), notes, tagName());
        }
      },
      pollInterval, &clientRecordMutex());
  if (!err.Ok()) {
    printLine(kStartFailedPrefix, err.Message());
  }
  // A change may already be coming in on the listener thread, which replaces the record.
  std::lock_guard lock(clientRecordMutex());
  if (first) {  // nothing was decoded when the client did not start; its error says why
    warnLeftOut(record, *first, tagName());
  }
  Publish(record);
  loadConfig(Current());
}

}  // namespace config
