#include "sdk/prop/compressor.h"

#include <mutex>
#include <vector>

#include <zlib.h>

#include "lib/zlib/zstream.h"

namespace sdk::prop {

using lib::zlib::ZStream;

namespace {

// A free list behind a short lock: taking and returning never waits on a caller's work, only on
// another take or return. An empty list makes a new element.
template <class T>
class SharedPool {
 public:
  std::unique_ptr<T> Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<T> item = std::move(idle_.back());
        idle_.pop_back();
        return item;
      }
    }
    return std::make_unique<T>();
  }
  void Return(std::unique_ptr<T> item) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(item));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;  // guarded by mu_
};

class Deflater {
 public:
  // Level 0, zlib wrapper: what deflateInit(Z_NO_COMPRESSION) makes.
  Deflater() : stream_(ZStream::Deflate(Z_NO_COMPRESSION)) {}

  // Writes the whole of `input` as a new stream into `out` and closes the stream. Only running
  // out of memory can fail in zlib here, and that is not reported.
  void Run(std::string_view input, std::string& out) {
    if (!stream_.Ok() || deflateReset(stream_->get()) != Z_OK) {
      return;
    }
    z_stream& z = *stream_->get();
    out.resize(deflateBound(&z, static_cast<uLong>(input.size())));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    std::size_t used = 0;
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      z.avail_out = static_cast<uInt>(out.size() - used);
      const int rc = deflate(&z, Z_FINISH);
      used = out.size() - z.avail_out;
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        break;  // Z_STREAM_END, or a failure nobody looks at
      }
      out.resize(out.size() * 2 + 64);
    }
    out.resize(used);
  }

 private:
  lib::base::Result<ZStream> stream_;
};

// Working buffers shared by every processor; they keep their capacity between calls.
SharedPool<std::string>& bufferPool() {
  static SharedPool<std::string> pool;
  return pool;
}

}  // namespace

class zlibProcessor::Pool : public SharedPool<Deflater> {};

zlibProcessor::zlibProcessor() : pool_(std::make_unique<Pool>()) {}
zlibProcessor::zlibProcessor(zlibProcessor&&) noexcept = default;
zlibProcessor& zlibProcessor::operator=(zlibProcessor&&) noexcept = default;
zlibProcessor::~zlibProcessor() = default;

zlibProcessor NewZlibProcessor() {
  return zlibProcessor();
}

std::string zlibProcessor::Compress(std::string_view input) {
  std::unique_ptr<std::string> buffer = bufferPool().Take();
  std::unique_ptr<Deflater> deflater = pool_->Take();
  buffer->clear();
  deflater->Run(input, *buffer);
  // A copy, so the caller's result survives the buffer's next use.
  std::string result(*buffer);
  pool_->Return(std::move(deflater));
  bufferPool().Return(std::move(buffer));
  return result;
}

}  // namespace sdk::prop
