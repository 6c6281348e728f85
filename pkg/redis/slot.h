// Hash slots of Redis Cluster: which of the 16384 slots, and so which master, holds a key.
#pragma once

#include <cstdint>
#include <string_view>

namespace pkg::redis {

inline constexpr int kClusterSlots = 16384;

// CRC16/XMODEM (polynomial 0x1021, initial value 0, no reflection), the checksum the cluster
// hashes keys with.
std::uint16_t Crc16(std::string_view bytes);

// The slot of a key. When the key holds a "{" followed later by a "}" with at least one byte
// between them, only the bytes between the first "{" and the first "}" after it are hashed, so
// keys sharing that tag share a slot; otherwise (no tag, or an empty "{}") the whole key is.
int KeySlot(std::string_view key);

}  // namespace pkg::redis
