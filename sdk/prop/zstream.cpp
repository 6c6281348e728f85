/*
 * Builds zlib streams for deflating or inflating and hands them out owned by a deleter that
 * remembers the direction. A failed init returns zlib's own text and code as the error instead.
 */
#include "sdk/prop/zstream.h"

#include "lib/base/format.h"

namespace sdk::prop {

namespace {

lib::base::Error zlibError(const char* call, int rc) {
  return lib::base::Error(lib::base::Sprintf("zlib %s: %s (%d)", call, zError(rc), rc));
}

}  // namespace

// Each direction keeps its own internal state, so the flag must match the init call that
// succeeded.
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
  return ZStream(std::unique_ptr<z_stream, End>(stream.release(), End{.deflating = true}));
}

lib::base::Result<ZStream> ZStream::Inflate(int windowBits) {
  auto stream = std::make_unique<z_stream>();
  const int rc = inflateInit2(stream.get(), windowBits);
  if (rc != Z_OK) {
    return zlibError("inflateInit2", rc);
  }
  // Only now does End take over: after a failed init the plain unique_ptr frees just the struct.
  return ZStream(std::unique_ptr<z_stream, End>(stream.release(), End{.deflating = false}));
}

}  // namespace sdk::prop
