#include "lib/zlib/zstream.h"

#include "lib/base/format.h"

namespace lib::zlib {

namespace {

lib::base::Error zlibError(const char* call, int rc) {
  return lib::base::Error(lib::base::Sprintf("zlib %s: %s (%d)", call, zError(rc), rc));
}

}  // namespace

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
  if (const int rc = deflate(z, Z_FINISH); rc != Z_STREAM_END) {
    return zlibError("deflate", rc);
  }
  out.resize(z->total_out);
  return out;
}

}  // namespace lib::zlib
