/*
 * Holds the process-wide configuration behind one shared mutex and renders its summary. Publish
 * replaces the whole record under the exclusive lock, and the getters copy from it under a shared
 * lock. The mutex is not recursive: code that holds it through Mutex() must use CurrentLocked(),
 * since the getters, Publish and loadConfig would lock it again.
 */
#include "config/config.h"

#include <cstdio>
#include <mutex>

#include "lib/base/format.h"
#include "lib/base/no_destructor.h"

namespace config {
namespace {

constexpr std::string_view kSummaryStart =
    "====load config start==================================\n";
constexpr std::string_view kSummaryEnd =
    "====load config end====================================\n";

struct State {
  std::shared_mutex mu;
  EntityServer current;  // guarded by mu
};

// Never destroyed: the configuration client's listener may still publish while the process
// exits.
State& state() {
  static lib::base::NoDestructor<State> s;
  return *s;
}

// A null pointer, an absent section, gives a value-initialised T.
template <class T>
T copyOf(const std::shared_ptr<T>& section) {
  return section ? *section : T{};
}

// Flushes at once, as standard output into a pipe is fully buffered and a waiting reader would see
// the text late.
void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Sections print through their pointers: a null Redis gives " redis :{<nil>}", a set one starts "
// redis :{&{Addr:".
std::string summaryLines(const EntityServer& s) {
  using lib::base::Sprintf;
  std::string out;
  out += Sprintf(" Port:%v\n", s.Port);
  out += Sprintf(" RunMode:%v\n", s.RunMode);
  out += Sprintf(" 跨域处理: cross: %v\n", s.Cross);
  out += Sprintf(" 战绩挂载: recordmount: %v\n", s.RecordMount);
  out += Sprintf(" FreeCard:%v\n", s.FreeCard);
  out += Sprintf(" Log:{%+v}\n", s.Log);
  out += Sprintf(" Brand:{%+v}\n", s.Brand);
  out += Sprintf(" Kafka:{%+v}\n", s.Kafka);
  out += Sprintf(" zhanji mysql :{%+v}\n", s.ZjMysql);
  out += Sprintf(" mysql :{%+v}\n", s.Mysql);
  out += Sprintf(" redis :{%+v}\n", s.Redis);
  out += Sprintf(" propServer :{%+v}\n", s.PropServer);
  out += Sprintf(" admin Gsdk:{%+v}\n", s.Gsdk);
  out += Sprintf(" alilog Alilog:{%+v}\n", s.Alilog);
  return out;
}

}  // namespace

EntityLog GetLog() {
  std::shared_lock lock(state().mu);
  return copyOf(state().current.Log);
}

EntityMysql GetMysql() {
  std::shared_lock lock(state().mu);
  return copyOf(state().current.Mysql);
}

EntityMysql GetZjMysql() {
  std::shared_lock lock(state().mu);
  return copyOf(state().current.ZjMysql);
}

EntityRedis GetRedis() {
  std::shared_lock lock(state().mu);
  return copyOf(state().current.Redis);
}

EntityServer Current() {
  std::shared_lock lock(state().mu);
  return state().current;
}

// Replaced sections stay alive while a copy from Current() still shares them.
void Publish(const EntityServer& next) {
  std::unique_lock lock(state().mu);
  state().current = next;
}

std::shared_mutex& Mutex() {
  return state().mu;
}

EntityServer& CurrentLocked() {
  return state().current;
}

std::string SummaryText(const EntityServer& server) {
  std::string out(kSummaryStart);
  out += summaryLines(server);
  out += kSummaryEnd;
  return out;
}

void loadConfig(const EntityServer& server) {
  writeStdout(kSummaryStart);
  // Exclusive, so Publish cannot replace the record during formatting when `server` refers to the
  // current one.
  std::unique_lock lock(state().mu);
  writeStdout(summaryLines(server));
  writeStdout(kSummaryEnd);
}

}  // namespace config
