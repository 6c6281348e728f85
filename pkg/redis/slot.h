// Hash slots of Redis Cluster: which of the 16384 slots, and so which master, holds a key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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

// Which argument decides where a command goes on a cluster: the first after the command's name,
// except for EVAL and its kind (the first of the keys they name, after the script and the key
// count). None for commands without keys (PING, INFO, CLUSTER, MULTI, EXEC...), which any master
// answers, and for an EVAL that names no key.
std::optional<std::size_t> KeyPosition(std::span<const std::string_view> args);

}  // namespace pkg::redis
