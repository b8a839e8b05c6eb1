// Coding of a file's content into stored bytes piece by piece: the same bytes PackCompress gives for
// the whole content at once (zlib at its default level, then the pack cipher over whole 4-byte blocks
// when g_bEncryptPack is set), with memory that does not grow with the content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pack_io {

// Where coded bytes go. False stops the coding.
class ByteSink {
 public:
  virtual bool Write(const uint8_t* bytes, size_t size) = 0;

 protected:
  ~ByteSink() = default;
};

class StoredStream {
 public:
  StoredStream();
  ~StoredStream();
  StoredStream(const StoredStream&) = delete;
  StoredStream& operator=(const StoredStream&) = delete;

  // Starts a stream; false when zlib or the buffer cannot get their memory. Reads g_bEncryptPack once.
  bool Begin();
  // Codes `size` bytes of content; `last` ends the stream. Every byte handed to `sink` is final.
  bool Feed(const uint8_t* content, size_t size, bool last, ByteSink& sink);

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

}  // namespace pack_io
