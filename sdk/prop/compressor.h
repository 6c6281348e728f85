// The zlib compressor of the prop SDK: stored blocks only (level 0), with its deflate states and
// working buffers kept in pools so a call rebuilds neither.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace sdk::prop {

class zlibProcessor {
 public:
  zlibProcessor(zlibProcessor&&) noexcept;
  zlibProcessor& operator=(zlibProcessor&&) noexcept;
  ~zlibProcessor();

  // The zlib stream (0x78 0x01, stored blocks, Adler-32) of `input`, owned by the caller. Safe
  // from many threads at once.
  std::string Compress(std::string_view input);

 private:
  class Pool;
  friend zlibProcessor NewZlibProcessor();
  zlibProcessor();

  std::unique_ptr<Pool> pool_;
};

// A processor with an empty compressor pool.
zlibProcessor NewZlibProcessor();

// The shared processor, built when the program loads.
extern zlibProcessor Compressor;

}  // namespace sdk::prop
