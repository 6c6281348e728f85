// Our codecs against the runtime's generated classes, same schema and same contents.
#include <benchmark/benchmark.h>

#include "sdk/protocol/rpcdata.h"
#include "sdk/protocol/rpcdata.pb.h"

namespace sdk::protocol {
namespace {

FromHall fromHall() {
  FromHall m;
  m.UserID = 10086123;
  m.HallID = 3021;
  m.Version = 20240105;
  m.Session = "6f1c2a9be0d34c7f8a5b1e2d3c4b5a69";
  m.AppID = 1001;
  m.ChannelID = 88;
  m.Region = 440300;
  m.OpType = 7;
  // The length is passed because the fourth byte is zero: built from the literal alone, the string
  // would end after three bytes.
  m.GUID = std::string("\x1f\x8b\x08\x00\x9e\x33\x71\x42\xa0\x0b\xcc\x15\x77\x01\xfe\x10", 16);
  m.IP = std::string("\xc0\xa8\x01\x17", 4);
  m.HallOperatedProps = {{1, 100}, {2, -5}, {10, 3}, {101, 1}, {205, 20000}};
  m.FromClientData = std::string(96, 'c');
  m.FromHallData = std::string(48, 'h');
  return m;
}

ArgOpData argOpData() {
  ArgOpData m;
  m.UserID = 10086123;
  m.Options = 3;
  m.OpType = "game_settle";
  m.Ext = {"room:884123", "round:12", "club:5521"};
  for (std::int32_t id = 1; id <= 8; ++id) {
    // Signs alternate, so id 1 gives key 101 with 12345 and id 2 gives key 201 with -24690. A
    // negative value takes a full ten-byte varint, so the entries mix short and long encodings.
    m.Data[id * 100 + 1] = (id % 2 == 0 ? -1 : 1) * std::int64_t{12345} * id;
  }
  return m;
}

ReplyOpData replyOpData() {
  ReplyOpData m;
  for (std::int32_t id = 1; id <= 8; ++id) {
    const std::int64_t before = std::int64_t{1000000} * id;
    const std::int64_t change = (id % 2 == 0 ? -1 : 1) * std::int64_t{12345} * id;
    // The three numbers of an entry agree: for id 2, Before is 2000000, Value is -24690 and After
    // is 1975310.
    m.Data[id * 100 + 1] = DataValue{.Value = change, .Before = before, .After = before + change};
  }
  return m;
}

ToHall toHall() {
  ToHall m;
  m.UserID = 10086123;
  m.HallID = 3021;
  m.Version = 20240105;
  m.GUID = std::string("\x1f\x8b\x08\x00\x9e\x33\x71\x42\xa0\x0b\xcc\x15\x77\x01\xfe\x10", 16);
  m.OpType = 7;
  m.OfflineOperate = 1;
  m.Result = -3;
  m.HallOperatedProps = {{1, 100}, {2, -5}, {10, 3}};
  m.PropsToOperate = {{101, 1}, {205, 20000}, {206, -20000}};
  m.ToClientData = std::string(80, 'c');
  m.ToHallData = std::string(32, 'h');
  return m;
}

ArgGetProp argGetProp() {
  ArgGetProp m;
  m.UserID = 10086123;
  for (std::int32_t id = 1; id <= 16; ++id) {
    // The ids run from 101 to 1601, so the packed list holds one single-byte varint and fifteen
    // two-byte ones.
    m.DataIDs.push_back(id * 100 + 1);
  }
  for (std::int32_t id = 1; id <= 4; ++id) {
    m.Data[id] = std::int64_t{1000000} * id;
  }
  return m;
}

ArgSLS argSLS() {
  ArgSLS m;
  m.Table = "club_rank_week";
  m.Data = {{"club", "5521"}, {"user", "10086123"}, {"games", "37"}, {"week", "2024-01"}};
  return m;
}

ArgWhereUser argWhereUser() {
  return ArgWhereUser{.UserID = 10086123};
}

// Fills the generated class by parsing our own encoding, so both sides hold the same contents and
// a fixture is written only once.
template <class Generated, class Ours>
Generated generated(const Ours& ours) {
  Generated out;
  out.ParseFromString(*ours.Marshal());
  return out;
}

// Make is a template argument, so one body serves each fixture. The message is built before the
// loop; Marshal and its result string are what gets timed.
template <class Ours, Ours (*Make)()>
void BM_OursEncode(benchmark::State& state) {
  const Ours m = Make();
  for (auto _ : state) {
    auto out = m.Marshal();
    benchmark::DoNotOptimize(out);
  }
}

template <class Ours, class Generated, Ours (*Make)()>
void BM_RuntimeEncode(benchmark::State& state) {
  // The conversion stays outside the timed loop. Inside it a new string is returned per pass, as
  // with Marshal.
  const Generated m = generated<Generated>(Make());
  for (auto _ : state) {
    std::string out = m.SerializeAsString();
    benchmark::DoNotOptimize(out);
  }
}

template <class Ours, Ours (*Make)()>
void BM_OursDecode(benchmark::State& state) {
  const std::string wire = *Make().Marshal();
  Ours m;
  for (auto _ : state) {
    // Unmarshal adds to what m already holds: without the reset, DataIDs of ArgGetProp would grow
    // by 16 entries per pass. It is timed on purpose, since the runtime's parse clears too.
    m.Reset();
    auto err = m.Unmarshal(wire);
    benchmark::DoNotOptimize(err);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}

template <class Ours, class Generated, Ours (*Make)()>
void BM_RuntimeDecode(benchmark::State& state) {
  // Both decoders read bytes made by our encoder, so their bytes-per-second figures have the same
  // base.
  const std::string wire = *Make().Marshal();
  Generated m;
  for (auto _ : state) {
    bool ok = m.ParseFromString(wire);  // clears first
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}

// Both codecs of one message, both directions.
#define SDK_PROTOCOL_BENCH(Message, make)                                 \
  BENCHMARK(BM_OursEncode<Message, make>)->Name(#Message "/Encode/ours"); \
  BENCHMARK(BM_RuntimeEncode<Message, ::protocol::Message, make>)         \
      ->Name(#Message "/Encode/runtime");                                 \
  BENCHMARK(BM_OursDecode<Message, make>)->Name(#Message "/Decode/ours"); \
  BENCHMARK(BM_RuntimeDecode<Message, ::protocol::Message, make>)->Name(#Message "/Decode/runtime")

// Registers four benchmarks, from FromHall/Encode/ours to FromHall/Decode/runtime. The bare name
// is our struct, while ::protocol::FromHall is the generated class.
SDK_PROTOCOL_BENCH(FromHall, fromHall);
SDK_PROTOCOL_BENCH(ToHall, toHall);
SDK_PROTOCOL_BENCH(ArgOpData, argOpData);
SDK_PROTOCOL_BENCH(ReplyOpData, replyOpData);
SDK_PROTOCOL_BENCH(ArgGetProp, argGetProp);
SDK_PROTOCOL_BENCH(ArgSLS, argSLS);
SDK_PROTOCOL_BENCH(ArgWhereUser, argWhereUser);

#undef SDK_PROTOCOL_BENCH

}  // namespace
}  // namespace sdk::protocol

BENCHMARK_MAIN();
