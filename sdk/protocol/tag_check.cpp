// Compiled by the tests only, never linked: the tag of field CASE. 15 must compile and 16, whose
// tag takes two bytes, must not.
#include "sdk/protocol/wire.h"

namespace sdk::protocol::wire {

constexpr std::uint8_t kCheckedTag = Tag(CASE, kVarint);

}  // namespace sdk::protocol::wire
