// A byte buffer with a length and a capacity of its own, as the pools hand them out: cutting the
// length never gives storage back, so a buffer can travel between pools and callers intact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace sdk::prop {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  // Zero-filled storage of `capacity` bytes of which the first `length` are in use; a length
  // above the capacity is cut to it.
  ByteBuffer(std::size_t length, std::size_t capacity)
      : data_(capacity == 0 ? nullptr : new std::uint8_t[capacity]()),
        len_(length < capacity ? length : capacity),
        cap_(capacity) {}

  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::move(other.data_)), len_(other.len_), cap_(other.cap_) {
    other.len_ = 0;
    other.cap_ = 0;
  }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
      data_ = std::move(other.data_);
      len_ = other.len_;
      cap_ = other.cap_;
      other.len_ = 0;
      other.cap_ = 0;
    }
    return *this;
  }
  // Copies would hide a second allocation; the pools move buffers.
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  std::size_t Len() const { return len_; }
  std::size_t Cap() const { return cap_; }
  std::uint8_t* Data() { return data_.get(); }
  const std::uint8_t* Data() const { return data_.get(); }
  std::span<std::uint8_t> Bytes() { return {data_.get(), len_}; }
  std::span<const std::uint8_t> Bytes() const { return {data_.get(), len_}; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }

  // Changes the length within the capacity; false (and nothing changed) beyond it.
  [[nodiscard]] bool SetLen(std::size_t length) {
    if (length > cap_) {
      return false;
    }
    len_ = length;
    return true;
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace sdk::prop
