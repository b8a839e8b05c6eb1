// The 64-byte block buffering that MD5 and SHA-256 share: feeding bytes in pieces and padding the last block.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

// Adds `length` bytes to a buffer that already holds `used` bytes, compressing every full block (buffered
// or straight from `data`) and keeping the rest in the buffer.
template <typename Compress>
void FeedBlocks(uint8_t buffer[64], size_t used, const uint8_t* data, size_t length, Compress compress) {
  if (used) {
    const size_t take = length < 64 - used ? length : 64 - used;
    std::memcpy(buffer + used, data, take);
    data += take, length -= take, used += take;
    if (used < 64) return;
    compress(buffer);
  }
  for (; length >= 64; data += 64, length -= 64)
    compress(data);
  std::memcpy(buffer, data, length);
}

// Appends the 0x80 byte and zeros up to the 8-byte length field at offset 56, compressing a block on the
// way when the field does not fit after the data.
template <typename Compress>
void PadToLengthField(uint8_t buffer[64], size_t used, Compress compress) {
  buffer[used++] = 0x80;
  if (used > 56) {
    std::memset(buffer + used, 0, 64 - used);
    compress(buffer);
    used = 0;
  }
  std::memset(buffer + used, 0, 56 - used);
}
