// Owners of zlib streams: each stream is ended exactly once, by its owner's destructor or by the
// move assignment that replaces it, and an owner moves but never copies.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <zlib.h>

#include "lib/base/result.h"

namespace lib::zlib {

class ZStream {
 public:
  // deflateInit2 with Z_DEFLATED, memory level 8 and the default strategy; a window of 15 writes
  // the zlib wrapper, 31 the gzip one.
  static lib::base::Result<ZStream> Deflate(int level, int windowBits = 15);
  // inflateInit2; a window of 15 reads the zlib wrapper, 31 gzip, 47 either.
  static lib::base::Result<ZStream> Inflate(int windowBits = 15);

  // The stream, for zlib's calls; null in an owner that was moved from. It stays at one address
  // for its whole life: zlib's state points back at it.
  z_stream* get() const { return stream_.get(); }

 private:
  struct End {
    bool deflating = true;
    void operator()(z_stream* stream) const;
  };
  explicit ZStream(std::unique_ptr<z_stream, End> stream) : stream_(std::move(stream)) {}

  std::unique_ptr<z_stream, End> stream_;
};

// `raw` compressed at `level` in one pass, with the gzip wrapper (15-bit window).
lib::base::Result<std::string> Gzip(std::string_view raw, int level);
// The whole of one stream `compressed` in the wrapper `windowBits` names (as ZStream::Inflate
// takes it), back as it was; an error when it is not one whole stream with nothing after it.
lib::base::Result<std::string> Inflate(std::string_view compressed, int windowBits);
// The whole of one gzip member `compressed`, back as it was; an error when it is not one whole.
lib::base::Result<std::string> Gunzip(std::string_view compressed);

}  // namespace lib::zlib
