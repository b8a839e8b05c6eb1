// MD5 as RFC 1321 defines it: little-endian words, four rounds of sixteen steps.
#include <cstring>

#include "BlockBuffer.h"
#include "ByteOrder.h"
#include "crypto/Digest.h"

namespace {

// Rotates left. Every shift used here is between 4 and 23, so neither shift reaches 32.
uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

#define MD5_STEP(f, a, b, c, d, k, s, t) a = b + Rotl(a + f(b, c, d) + x[k] + t, s)
// F selects c where b is set and d elsewhere, using one operation fewer than (b & c) | (~b & d). G
// makes the same selection with d as the selector.
#define MD5_F(b, c, d)                   (d ^ (b & (c ^ d)))
#define MD5_G(b, c, d)                   (c ^ (d & (b ^ c)))
#define MD5_H(b, c, d)                   (b ^ c ^ d)
#define MD5_I(b, c, d)                   (c ^ (b | ~d))

// Processes one 64-byte block. The sixteen words are read little-endian and mixed through 64 steps
// in which a, b, c and d take turns as the updated variable. The result is then added to the
// chaining state.
void Compress(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i)
    x[i] = LoadLe32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  MD5_STEP(MD5_F, a, b, c, d, 0, 7, 0xd76aa478);
  MD5_STEP(MD5_F, d, a, b, c, 1, 12, 0xe8c7b756);
  MD5_STEP(MD5_F, c, d, a, b, 2, 17, 0x242070db);
  MD5_STEP(MD5_F, b, c, d, a, 3, 22, 0xc1bdceee);
  MD5_STEP(MD5_F, a, b, c, d, 4, 7, 0xf57c0faf);
  MD5_STEP(MD5_F, d, a, b, c, 5, 12, 0x4787c62a);
  MD5_STEP(MD5_F, c, d, a, b, 6, 17, 0xa8304613);
  MD5_STEP(MD5_F, b, c, d, a, 7, 22, 0xfd469501);
  MD5_STEP(MD5_F, a, b, c, d, 8, 7, 0x698098d8);
  MD5_STEP(MD5_F, d, a, b, c, 9, 12, 0x8b44f7af);
  MD5_STEP(MD5_F, c, d, a, b, 10, 17, 0xffff5bb1);
  MD5_STEP(MD5_F, b, c, d, a, 11, 22, 0x895cd7be);
  MD5_STEP(MD5_F, a, b, c, d, 12, 7, 0x6b901122);
  MD5_STEP(MD5_F, d, a, b, c, 13, 12, 0xfd987193);
  MD5_STEP(MD5_F, c, d, a, b, 14, 17, 0xa679438e);
  MD5_STEP(MD5_F, b, c, d, a, 15, 22, 0x49b40821);

  MD5_STEP(MD5_G, a, b, c, d, 1, 5, 0xf61e2562);
  MD5_STEP(MD5_G, d, a, b, c, 6, 9, 0xc040b340);
  MD5_STEP(MD5_G, c, d, a, b, 11, 14, 0x265e5a51);
  MD5_STEP(MD5_G, b, c, d, a, 0, 20, 0xe9b6c7aa);
  MD5_STEP(MD5_G, a, b, c, d, 5, 5, 0xd62f105d);
  MD5_STEP(MD5_G, d, a, b, c, 10, 9, 0x02441453);
  MD5_STEP(MD5_G, c, d, a, b, 15, 14, 0xd8a1e681);
  MD5_STEP(MD5_G, b, c, d, a, 4, 20, 0xe7d3fbc8);
  MD5_STEP(MD5_G, a, b, c, d, 9, 5, 0x21e1cde6);
  MD5_STEP(MD5_G, d, a, b, c, 14, 9, 0xc33707d6);
  MD5_STEP(MD5_G, c, d, a, b, 3, 14, 0xf4d50d87);
  MD5_STEP(MD5_G, b, c, d, a, 8, 20, 0x455a14ed);
  MD5_STEP(MD5_G, a, b, c, d, 13, 5, 0xa9e3e905);
  MD5_STEP(MD5_G, d, a, b, c, 2, 9, 0xfcefa3f8);
  MD5_STEP(MD5_G, c, d, a, b, 7, 14, 0x676f02d9);
  MD5_STEP(MD5_G, b, c, d, a, 12, 20, 0x8d2a4c8a);

  MD5_STEP(MD5_H, a, b, c, d, 5, 4, 0xfffa3942);
  MD5_STEP(MD5_H, d, a, b, c, 8, 11, 0x8771f681);
  MD5_STEP(MD5_H, c, d, a, b, 11, 16, 0x6d9d6122);
  MD5_STEP(MD5_H, b, c, d, a, 14, 23, 0xfde5380c);
  MD5_STEP(MD5_H, a, b, c, d, 1, 4, 0xa4beea44);
  MD5_STEP(MD5_H, d, a, b, c, 4, 11, 0x4bdecfa9);
  MD5_STEP(MD5_H, c, d, a, b, 7, 16, 0xf6bb4b60);
  MD5_STEP(MD5_H, b, c, d, a, 10, 23, 0xbebfbc70);
  MD5_STEP(MD5_H, a, b, c, d, 13, 4, 0x289b7ec6);
  MD5_STEP(MD5_H, d, a, b, c, 0, 11, 0xeaa127fa);
  MD5_STEP(MD5_H, c, d, a, b, 3, 16, 0xd4ef3085);
  MD5_STEP(MD5_H, b, c, d, a, 6, 23, 0x04881d05);
  MD5_STEP(MD5_H, a, b, c, d, 9, 4, 0xd9d4d039);
  MD5_STEP(MD5_H, d, a, b, c, 12, 11, 0xe6db99e5);
  MD5_STEP(MD5_H, c, d, a, b, 15, 16, 0x1fa27cf8);
  MD5_STEP(MD5_H, b, c, d, a, 2, 23, 0xc4ac5665);

  MD5_STEP(MD5_I, a, b, c, d, 0, 6, 0xf4292244);
  MD5_STEP(MD5_I, d, a, b, c, 7, 10, 0x432aff97);
  MD5_STEP(MD5_I, c, d, a, b, 14, 15, 0xab9423a7);
  MD5_STEP(MD5_I, b, c, d, a, 5, 21, 0xfc93a039);
  MD5_STEP(MD5_I, a, b, c, d, 12, 6, 0x655b59c3);
  MD5_STEP(MD5_I, d, a, b, c, 3, 10, 0x8f0ccc92);
  MD5_STEP(MD5_I, c, d, a, b, 10, 15, 0xffeff47d);
  MD5_STEP(MD5_I, b, c, d, a, 1, 21, 0x85845dd1);
  MD5_STEP(MD5_I, a, b, c, d, 8, 6, 0x6fa87e4f);
  MD5_STEP(MD5_I, d, a, b, c, 15, 10, 0xfe2ce6e0);
  MD5_STEP(MD5_I, c, d, a, b, 6, 15, 0xa3014314);
  MD5_STEP(MD5_I, b, c, d, a, 13, 21, 0x4e0811a1);
  MD5_STEP(MD5_I, a, b, c, d, 4, 6, 0xf7537e82);
  MD5_STEP(MD5_I, d, a, b, c, 11, 10, 0xbd3af235);
  MD5_STEP(MD5_I, c, d, a, b, 2, 15, 0x2ad7d2bb);
  MD5_STEP(MD5_I, b, c, d, a, 9, 21, 0xeb86d391);

  // The results are added to the state rather than replacing it, which ties each block's output to
  // the state it started from.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

#undef MD5_STEP
#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

uint64_t BitCount(const Md5Context* ctx) { return uint64_t(ctx->bitCount[1]) << 32 | ctx->bitCount[0]; }

}  // namespace

// Sets a zero count and the initial state. The buffer needs no clearing, because the count says
// how much of it is valid.
void Md5Start(Md5Context* ctx) {
  ctx->bitCount[0] = ctx->bitCount[1] = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xEFCDAB89;
  ctx->state[2] = 0x98BADCFE;
  ctx->state[3] = 0x10325476;
}

void Md5Feed(Md5Context* ctx, const uint8_t* data, int length) {
  if (length <= 0) return;
  const uint64_t bits = BitCount(ctx);
  // The number of bytes already buffered comes from the count before this call. For example, after
  // 70 bytes, bits is 560 and used is 70 & 63 = 6.
  const size_t used = size_t(bits >> 3) & 63;
  // The count wraps modulo 2^64 bits.
  const uint64_t total = bits + uint64_t(length) * 8;
  ctx->bitCount[0] = uint32_t(total);
  ctx->bitCount[1] = uint32_t(total >> 32);
  // The lambda captures ctx, so FeedBlocks can compress into this context's state without knowing
  // anything about MD5.
  FeedBlocks(ctx->buffer, used, data, size_t(length), [ctx](const uint8_t* block) { Compress(ctx->state, block); });
}

void Md5End(Md5Context* ctx, uint8_t digest[16]) {
  const uint64_t bits = BitCount(ctx);
  // Padding uses the count taken before padding. With 55 buffered bytes, 0x80 goes at 55 and the
  // length fits in the same block; with 56, the length moves to an extra block.
  PadToLengthField(ctx->buffer, size_t(bits >> 3) & 63, [ctx](const uint8_t* block) { Compress(ctx->state, block); });
  // The bit length is written little-endian, low word at offset 56 and high word at 60, and is
  // compressed with the last block.
  StoreLe32(ctx->buffer + 56, uint32_t(bits));
  StoreLe32(ctx->buffer + 60, uint32_t(bits >> 32));
  Compress(ctx->state, ctx->buffer);
  // The digest is the four state words, each written little-endian.
  for (int i = 0; i < 4; ++i)
    StoreLe32(digest + 4 * i, ctx->state[i]);
}

std::string Md5OfString(const std::string& text) {
  Md5Context ctx;
  Md5Start(&ctx);
  // Md5Feed takes an int length: feed longer texts in pieces.
  const uint8_t* data = reinterpret_cast<const uint8_t*>(text.data());
  // Pieces of at most 2^30 bytes keep each length within int; a 3 GiB text goes in as three such
  // pieces.
  for (size_t left = text.size(); left > 0;) {
    const int piece = left > (1u << 30) ? (1 << 30) : int(left);
    Md5Feed(&ctx, data, piece);
    data += piece, left -= size_t(piece);
  }
  uint8_t digest[16];
  Md5End(&ctx, digest);
  return std::string(reinterpret_cast<const char*>(digest), 16);
}

std::string Md5HexOfString(const std::string& text) {
  // Each raw byte becomes two lower-case hex digits, high nibble first, giving 32 characters.
  static const char kHex[] = "0123456789abcdef";
  const std::string raw = Md5OfString(text);
  std::string hex;
  hex.reserve(32);
  for (unsigned char byte : raw) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return hex;
}
