// Every message of the prop SDK's schema decodes the same outside bytes. Whatever decodes must
// encode to exactly Size() bytes by every encoder, and decoding that again gives the same record;
// the runtime's deterministic encoding must decode to the same record too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <google/protobuf/stubs/logging.h>

#include "fuzz/fuzz_check.h"
#include "sdk/protocol/rpcdata.h"

namespace {

using namespace sdk::protocol;

// The runtime knows no absent map value: it writes an empty message in its place. It also
// rewrites unrecognised groups in its own form, so only the known fields are compared.
template <class M>
M comparable(M m) {
  m.DiscardUnknown();
  if constexpr (std::is_same_v<M, ReplyOpData>) {
    for (auto& [key, value] : m.Data) {
      if (!value) {
        value = DataValue{};
      }
    }
  }
  return m;
}

template <class M>
void roundTrip(std::string_view data) {
  M m;
  if (!m.Unmarshal(data).Ok()) {
    // What was decoded before the fault must still encode.
    (void)m.Size();
    (void)m.Marshal();
    return;
  }
  (void)m.String();

  auto encoded = m.Marshal();
  FUZZ_CHECK(encoded.Ok());
  FUZZ_CHECK(encoded->size() == m.Size());

  std::string front(m.Size(), '\0');
  auto n = m.MarshalTo(front);
  FUZZ_CHECK(n.Ok() && *n == m.Size());
  FUZZ_CHECK(front == *encoded);

  std::string back(m.Size() + 3, '\0');
  n = m.MarshalToSizedBuffer(back);
  FUZZ_CHECK(n.Ok() && *n == m.Size());
  FUZZ_CHECK(std::string_view(back).substr(3) == *encoded);

  if (m.Size() > 0) {
    std::string shortBuffer(m.Size() - 1, '\0');
    FUZZ_CHECK(!m.MarshalTo(shortBuffer).Ok());
  }

  M again;
  FUZZ_CHECK(again.Unmarshal(*encoded).Ok());
  FUZZ_CHECK(again == m);

  std::string deterministic;
  if (m.AppendMarshal(deterministic, true).Ok()) {
    M fromRuntime;
    FUZZ_CHECK(fromRuntime.Unmarshal(deterministic).Ok());
    FUZZ_CHECK(comparable(fromRuntime) == comparable(m));
  }

  // Merging into an empty message copies it.
  M merged;
  FUZZ_CHECK(merged.Merge(m).Ok());
  FUZZ_CHECK(merged == m);

  M known = m;
  known.DiscardUnknown();
  FUZZ_CHECK(known.Unrecognized.empty());
  auto knownEncoded = known.Marshal();
  FUZZ_CHECK(knownEncoded.Ok() && knownEncoded->size() == known.Size());

  m.Reset();
  FUZZ_CHECK(m == M{});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The runtime reports every invalid UTF-8 text it meets; those are expected here.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  roundTrip<DataValue>(input);
  roundTrip<FromHall>(input);
  roundTrip<ToHall>(input);
  roundTrip<ToHallReply>(input);
  roundTrip<ReplyCommon>(input);
  roundTrip<ArgSmsCaptcha>(input);
  roundTrip<ArgKafka>(input);
  roundTrip<ArgPromotionUpdateData>(input);
  roundTrip<ArgSLS>(input);
  roundTrip<ArgWhereUser>(input);
  roundTrip<ReplyWhereUser>(input);
  roundTrip<ArgCmdMsg>(input);
  roundTrip<ArgAddUserRelation>(input);
  roundTrip<ArgGetProp>(input);
  roundTrip<ReplyGetProp>(input);
  roundTrip<ArgOpData>(input);
  roundTrip<ReplyOpData>(input);
  return 0;
}
