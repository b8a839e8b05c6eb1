#include "stored_stream.h"

#include "pack/file_crypt.h"
#include "pack/pack_codec.h"

#include <zlib.h>

#include <climits>
#include <cstring>
#include <new>

namespace pack_io {

namespace {
constexpr size_t kOutSize = 256 * 1024;
}

struct StoredStream::State {
  z_stream zs{};
  bool started = false;
  bool encrypt = false;
  CFileCrypt crypt;
  std::unique_ptr<uint8_t[]> out;
  size_t held = 0;  // coded bytes in out not yet handed on (fewer than 4 between calls)

  ~State() {
    if (started) deflateEnd(&zs);
  }
};

StoredStream::StoredStream() = default;
StoredStream::~StoredStream() = default;

bool StoredStream::Begin() {
  m_state.reset(new (std::nothrow) State);
  if (!m_state) return false;
  m_state->out.reset(new (std::nothrow) uint8_t[kOutSize]);
  // The parameters compress() uses, so the stream is byte for byte the same.
  if (!m_state->out || deflateInit(&m_state->zs, Z_DEFAULT_COMPRESSION) != Z_OK) {
    m_state.reset();
    return false;
  }
  m_state->started = true;
  m_state->encrypt = g_bEncryptPack != 0;
  return true;
}

bool StoredStream::Feed(const uint8_t* content, size_t size, bool last, ByteSink& sink) {
  State* s = m_state.get();
  if (!s) return false;
  z_stream& zs = s->zs;
  zs.next_in = const_cast<Bytef*>(content);
  while (true) {
    const uInt chunk = size > UINT_MAX / 2 ? UINT_MAX / 2 : uInt(size);
    zs.avail_in = chunk;
    const bool finishing = last && chunk == size;
    zs.next_out = s->out.get() + s->held;
    zs.avail_out = uInt(kOutSize - s->held);
    const int status = deflate(&zs, finishing ? Z_FINISH : Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return false;
    if (status == Z_BUF_ERROR && finishing && zs.avail_out > 0) return false;  // no progress possible
    const size_t produced = kOutSize - zs.avail_out;
    const bool ended = status == Z_STREAM_END;
    // The cipher works on whole blocks counted from the stream's start; the last size % 4 bytes stay plain.
    const size_t whole = produced & ~size_t(3);
    if (s->encrypt) s->crypt.Encrypt(s->out.get(), whole);
    const size_t handed = ended ? produced : whole;
    if (handed > 0 && !sink.Write(s->out.get(), handed)) return false;
    s->held = produced - handed;
    if (s->held > 0) std::memmove(s->out.get(), s->out.get() + handed, s->held);
    size -= chunk - zs.avail_in;
    if (ended) return size == 0;
    // Done with this piece once zlib has taken all of it and has room left (nothing more to give now).
    if (!finishing && size == 0 && zs.avail_in == 0 && zs.avail_out > 0) return true;
  }
}

}  // namespace pack_io
