/*
 * Wraps zlib's C calls so that a stream is released by its owner and failures come back as error
 * results. The two ZStream factories initialise a heap-allocated z_stream and give it to an owner
 * whose deleter remembers which end call fits. Gzip and Inflate borrow that pointer, run it over
 * one in-memory buffer, and trim the output to total_out; Gunzip is Inflate with a fixed window.
 */
#include "lib/zlib/zstream.h"

#include <algorithm>

#include "lib/base/format.h"

namespace lib::zlib {

namespace {

lib::base::Error zlibError(const char* call, int rc) {
  return lib::base::Error(lib::base::Sprintf("zlib %s: %s (%d)", call, zError(rc), rc));
}

}  // namespace

// The end call must come before the delete, because it frees zlib's internal state through the
// z_stream.
void ZStream::End::operator()(z_stream* stream) const {
  if (deflating) {
    deflateEnd(stream);
  } else {
    inflateEnd(stream);
  }
  delete stream;
}

lib::base::Result<ZStream> ZStream::Deflate(int level, int windowBits) {
  // Zeroed: zlib's default allocator. A failed init leaves nothing of zlib's to end.
  auto stream = std::make_unique<z_stream>();
  const int rc = deflateInit2(stream.get(), level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    return zlibError("deflateInit2", rc);
  }
  // Ownership passes to the End deleter only after a successful init; until then a plain delete
  // suffices.
  return ZStream(std::unique_ptr<z_stream, End>(stream.release(), End{.deflating = true}));
}

lib::base::Result<ZStream> ZStream::Inflate(int windowBits) {
  auto stream = std::make_unique<z_stream>();
  const int rc = inflateInit2(stream.get(), windowBits);
  if (rc != Z_OK) {
    return zlibError("inflateInit2", rc);
  }
  return ZStream(std::unique_ptr<z_stream, End>(stream.release(), End{.deflating = false}));
}

lib::base::Result<std::string> Gzip(std::string_view raw, int level) {
  constexpr int kGzipWindow = 15 + 16;  // 15-bit window, gzip wrapper
  auto stream = ZStream::Deflate(level, kGzipWindow);
  if (!stream.Ok()) {
    return stream.Err();
  }
  z_stream* z = stream->get();
  // deflateBound is room enough for a single Z_FINISH call.
  std::string out(deflateBound(z, static_cast<uLong>(raw.size())), '\0');
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z->avail_in = static_cast<uInt>(raw.size());
  z->next_out = reinterpret_cast<Bytef*>(out.data());
  z->avail_out = static_cast<uInt>(out.size());
  // Z_OK here would mean output space ran out before the stream was finished, so it counts as
  // failure too.
  if (const int rc = deflate(z, Z_FINISH); rc != Z_STREAM_END) {
    return zlibError("deflate", rc);
  }
  out.resize(z->total_out);
  return out;
}

lib::base::Result<std::string> Inflate(std::string_view compressed, int windowBits) {
  auto stream = ZStream::Inflate(windowBits);
  if (!stream.Ok()) {
    return stream.Err();
  }
  z_stream* z = stream->get();
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z->avail_in = static_cast<uInt>(compressed.size());
  // The 4096-byte floor keeps the size above zero, so doubling works: 100 bytes of input start
  // with 4096, 2000 with 8000.
  std::string out(std::max<std::size_t>(compressed.size() * 4, 1 << 12), '\0');
  for (;;) {
    // Recomputed each pass because resize may move the buffer; after 4096 full bytes, writing
    // resumes at offset 4096 of 8192.
    z->next_out = reinterpret_cast<Bytef*>(out.data() + z->total_out);
    z->avail_out = static_cast<uInt>(out.size() - z->total_out);
    const int rc = inflate(z, Z_FINISH);
    if (rc == Z_STREAM_END) {
      break;
    }
    // Out of room: grow and go on; anything else is a damaged or cut-off stream.
    if (rc != Z_BUF_ERROR || z->avail_out != 0) {
      // Z_BUF_ERROR with output space left means the input ended early, so it is reported as a
      // data error.
      return zlibError("inflate", rc == Z_BUF_ERROR ? Z_DATA_ERROR : rc);
    }
    out.resize(out.size() * 2);
  }
  // inflate stops at the end of the first stream, so leftover input, even a second gzip member, is
  // refused.
  if (z->avail_in != 0) {
    return zlibError("inflate", Z_DATA_ERROR);
  }
  out.resize(z->total_out);
  return out;
}

lib::base::Result<std::string> Gunzip(std::string_view compressed) {
  constexpr int kGzipWindow = 15 + 16;
  return Inflate(compressed, kGzipWindow);
}

}  // namespace lib::zlib
