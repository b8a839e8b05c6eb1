// SHA-256 as FIPS 180-4 defines it: big-endian words, 64 rounds over a 64-word schedule.
#include <cstring>

#include "BlockBuffer.h"
#include "ByteOrder.h"
#include "crypto/Digest.h"

namespace {

// One constant per round, read as kRoundConstants[i] by SHA256_ROUND for rounds 0 to 63.
constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be in 1..31, because n = 0 would shift by 32. Every use here passes 2 to 25.
uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Rounds are unrolled eight at a time with the variables renamed instead of shifted, and the message
// schedule is kept as a ring of sixteen words.
#define SHA256_S0(x)       (Rotr(x, 2) ^ Rotr(x, 13) ^ Rotr(x, 22))
#define SHA256_S1(x)       (Rotr(x, 6) ^ Rotr(x, 11) ^ Rotr(x, 25))
#define SHA256_s0(x)       (Rotr(x, 7) ^ Rotr(x, 18) ^ ((x) >> 3))
#define SHA256_s1(x)       (Rotr(x, 17) ^ Rotr(x, 19) ^ ((x) >> 10))
// Before the update, w[i & 15] still holds W[i-16], so += yields W[i]. For i = 16 this is w[0] +=
// s1(w[14]) + w[9] + s0(w[1]).
#define SHA256_SCHEDULE(i) (w[(i)&15] += SHA256_s1(w[((i)-2) & 15]) + w[((i)-7) & 15] + SHA256_s0(w[((i)-15) & 15]))
// Ch is written as g ^ (e & (f ^ g)) and Maj as (a & b) | (c & (a | b)). Instead of moving eight
// variables, the new e is added into d and the new a is stored in h. The next call names the
// variables one place further along.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, i, word)                                         \
  do {                                                                                        \
    const uint32_t t1 = h + SHA256_S1(e) + (g ^ (e & (f ^ g))) + kRoundConstants[i] + (word); \
    d += t1;                                                                                  \
    h = t1 + SHA256_S0(a) + ((a & b) | (c & (a | b)));                                        \
  } while (0)

void Compress(uint32_t state[8], const uint8_t block[64]) {
  uint32_t w[16];
  for (int i = 0; i < 16; ++i)
    w[i] = LoadBe32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  // Rounds 0 to 15 take the 16 message words directly, two passes of eight.
  for (int i = 0; i < 16; i += 8) {
    SHA256_ROUND(a, b, c, d, e, f, g, h, i + 0, w[i + 0]);
    SHA256_ROUND(h, a, b, c, d, e, f, g, i + 1, w[i + 1]);
    SHA256_ROUND(g, h, a, b, c, d, e, f, i + 2, w[i + 2]);
    SHA256_ROUND(f, g, h, a, b, c, d, e, i + 3, w[i + 3]);
    SHA256_ROUND(e, f, g, h, a, b, c, d, i + 4, w[i + 4]);
    SHA256_ROUND(d, e, f, g, h, a, b, c, i + 5, w[i + 5]);
    SHA256_ROUND(c, d, e, f, g, h, a, b, i + 6, w[i + 6]);
    SHA256_ROUND(b, c, d, e, f, g, h, a, i + 7, w[i + 7]);
  }
  // Rounds 16 to 63 grow the schedule in the ring as they go, six passes of eight. After eight
  // renamed rounds the names are back in a..h order.
  for (int i = 16; i < 64; i += 8) {
    SHA256_ROUND(a, b, c, d, e, f, g, h, i + 0, SHA256_SCHEDULE(i + 0));
    SHA256_ROUND(h, a, b, c, d, e, f, g, i + 1, SHA256_SCHEDULE(i + 1));
    SHA256_ROUND(g, h, a, b, c, d, e, f, i + 2, SHA256_SCHEDULE(i + 2));
    SHA256_ROUND(f, g, h, a, b, c, d, e, i + 3, SHA256_SCHEDULE(i + 3));
    SHA256_ROUND(e, f, g, h, a, b, c, d, i + 4, SHA256_SCHEDULE(i + 4));
    SHA256_ROUND(d, e, f, g, h, a, b, c, i + 5, SHA256_SCHEDULE(i + 5));
    SHA256_ROUND(c, d, e, f, g, h, a, b, i + 6, SHA256_SCHEDULE(i + 6));
    SHA256_ROUND(b, c, d, e, f, g, h, a, i + 7, SHA256_SCHEDULE(i + 7));
  }
  // Adds the working variables back into the chaining state after all 64 rounds.
  state[0] += a, state[1] += b, state[2] += c, state[3] += d;
  state[4] += e, state[5] += f, state[6] += g, state[7] += h;
}

#undef SHA256_S0
#undef SHA256_S1
#undef SHA256_s0
#undef SHA256_s1
#undef SHA256_SCHEDULE
#undef SHA256_ROUND

// Joins the two 32-bit halves into the 64-bit message length in bits.
uint64_t BitCount(const Sha256Context* ctx) { return uint64_t(ctx->bitCountHigh) << 32 | ctx->bitCountLow; }

}  // namespace

void Sha256Start(Sha256Context* ctx) {
  static constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // Start must run before Feed or End; it also zeroes the bit count.
  std::memcpy(ctx->state, kInitial, sizeof kInitial);
  ctx->bitCountHigh = ctx->bitCountLow = 0;
}

void Sha256Feed(Sha256Context* ctx, const uint8_t* data, unsigned length) {
  if (length == 0) return;
  const uint64_t bits = BitCount(ctx);
  // Bytes already waiting in the buffer, taken from the count before this feed. After 100 bytes
  // the count is 800 bits, and (800 >> 3) & 63 = 36.
  const size_t used = size_t(bits >> 3) & 63;
  // Updated before the blocks are fed, with the carry going into the high word. 0xFFFFFFC0 + 72 *
  // 8 gives high 1, low 0x200.
  const uint64_t total = bits + uint64_t(length) * 8;
  ctx->bitCountLow = uint32_t(total);
  ctx->bitCountHigh = uint32_t(total >> 32);
  // The lambda compresses into ctx->state each 64-byte block that FeedBlocks hands it.
  FeedBlocks(ctx->buffer, used, data, size_t(length), [ctx](const uint8_t* block) { Compress(ctx->state, block); });
}

void Sha256End(Sha256Context* ctx, uint8_t digest[32]) {
  const uint64_t bits = BitCount(ctx);
  // Bytes 56 to 63 of the buffer must be free after this call, because the length is written there
  // next and the buffer is compressed as the last block.
  PadToLengthField(ctx->buffer, size_t(bits >> 3) & 63, [ctx](const uint8_t* block) { Compress(ctx->state, block); });
  // The 64-bit bit length is stored big-endian, high word first.
  StoreBe32(ctx->buffer + 56, uint32_t(bits >> 32));
  StoreBe32(ctx->buffer + 60, uint32_t(bits));
  Compress(ctx->state, ctx->buffer);
  // The digest is the eight state words, each stored big-endian.
  for (int i = 0; i < 8; ++i)
    StoreBe32(digest + 4 * i, ctx->state[i]);
}

void Sha256Of(const uint8_t* data, int length, uint8_t digest[32]) {
  Sha256Context ctx;
  Sha256Start(&ctx);
  // A zero or negative length feeds nothing, so the result is the digest of the empty message.
  if (length > 0) Sha256Feed(&ctx, data, unsigned(length));
  Sha256End(&ctx, digest);
}
