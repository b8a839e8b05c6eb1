// Table-driven AES: each round is four lookups per column into tables that fold SubBytes, ShiftRows and
// MixColumns together. The tables are derived from the field arithmetic on first use; a function-local
// static makes that first use safe from any number of threads.
#include "crypto/Aes.h"

#include <cstring>

#include "ByteOrder.h"

namespace {

struct AesTables {
  uint8_t sbox[256];
  uint8_t invSbox[256];
  uint32_t fwd[4][256];  // fwd[k] = fwd[0] rotated right by 8k bits
  uint32_t inv[4][256];
  uint32_t rcon[10];
};

// Multiplies by 2 in GF(2^8) modulo 0x11B: shift left, then fold the lost top bit back in by xor
// with 0x1B. For example, Xtime(0x80) = 0x1B.
uint8_t Xtime(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

// Shift-and-add product: for each set bit of b, lowest first, the current a (doubled once per
// step) is xored in. So Mul(s, 3) is s ^ Xtime(s).
uint8_t Mul(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  while (b) {
    if (b & 1) product ^= a;
    a = Xtime(a);
    b >>= 1;
  }
  return product;
}

uint32_t Ror8(uint32_t w) { return (w >> 8) | (w << 24); }

AesTables BuildTables() {
  AesTables t{};
  // Powers and logarithms of the generator 3 in GF(2^8) mod 0x11B give the multiplicative inverses.
  uint8_t pow[256], log[256] = {};
  uint8_t x = 1;
  for (int i = 0; i < 256; ++i) {
    pow[i] = x;
    log[x] = uint8_t(i);
    // x ^= Xtime(x) multiplies x by 3, so pow[i] = 3^i for i from 0 to 255.
    x ^= Xtime(x);
  }
  for (int i = 0; i < 256; ++i) {
    // 0 has no inverse and maps to 0; any other i uses 3^(255 - log i).
    uint8_t inverse = i ? pow[255 - log[i]] : 0;
    uint8_t s = inverse;
    for (int r = 1; r <= 4; ++r)
      s ^= uint8_t((inverse << r) | (inverse >> (8 - r)));
    s ^= 0x63;
    t.sbox[i] = s;
    t.invSbox[s] = uint8_t(i);
  }
  for (int i = 0; i < 256; ++i) {
    uint8_t s = t.sbox[i];
    // f holds the MixColumns column for S-box output s, with bytes 2s, s, s, 3s from the top. d
    // holds 14v, 9v, 13v, 11v for v = invSbox[i].
    uint32_t f = uint32_t(Mul(s, 2)) << 24 | uint32_t(s) << 16 | uint32_t(s) << 8 | Mul(s, 3);
    uint8_t v = t.invSbox[i];
    uint32_t d = uint32_t(Mul(v, 14)) << 24 | uint32_t(Mul(v, 9)) << 16 | uint32_t(Mul(v, 13)) << 8 | Mul(v, 11);
    for (int k = 0; k < 4; ++k) {
      t.fwd[k][i] = f;
      t.inv[k][i] = d;
      f = Ror8(f);
      d = Ror8(d);
    }
  }
  uint8_t rc = 1;
  for (int i = 0; i < 10; ++i) {
    t.rcon[i] = uint32_t(rc) << 24;
    rc = Xtime(rc);
  }
  return t;
}

const AesTables& Tables() {
  static const AesTables tables = BuildTables();
  return tables;
}

// A context counts as keyed only with 10, 12 or 14 rounds. A default-constructed context (rounds
// 0) or a null pointer is refused with kAesNoKey.
bool HasKey(const AesContext* ctx) { return ctx && (ctx->rounds == 10 || ctx->rounds == 12 || ctx->rounds == 14); }

int RoundsForKeyBits(int keyBits) {
  switch (keyBits) {
    case 128:
      return 10;
    case 192:
      return 12;
    case 256:
      return 14;
    default:
      return 0;
  }
}

uint32_t SubWord(const AesTables& t, uint32_t w) {
  return uint32_t(t.sbox[w >> 24]) << 24 | uint32_t(t.sbox[(w >> 16) & 0xFF]) << 16 |
         uint32_t(t.sbox[(w >> 8) & 0xFF]) << 8 | t.sbox[w & 0xFF];
}

// Writes 4*(rounds+1) words: 44 for a 128-bit key, 52 for 192 and 60 for 256, all within
// roundKeys[68].
void ExpandKey(const AesTables& t, uint32_t* w, const uint8_t* key, int keyWords, int rounds) {
  const int total = 4 * (rounds + 1);
  for (int i = 0; i < keyWords; ++i)
    w[i] = LoadBe32(key + 4 * i);
  for (int i = keyWords; i < total; ++i) {
    uint32_t temp = w[i - 1];
    if (i % keyWords == 0)
      temp = SubWord(t, (temp << 8) | (temp >> 24)) ^ t.rcon[i / keyWords - 1];
    else if (keyWords > 6 && i % keyWords == 4)
      temp = SubWord(t, temp);
    w[i] = w[i - keyWords] ^ temp;
  }
}

void EncryptBlock(const AesTables& t, const AesContext* ctx, const uint8_t in[16], uint8_t out[16]) {
  const uint32_t* rk = ctx->roundKeys;
  uint32_t s0 = LoadBe32(in) ^ rk[0], s1 = LoadBe32(in + 4) ^ rk[1];
  uint32_t s2 = LoadBe32(in + 8) ^ rk[2], s3 = LoadBe32(in + 12) ^ rk[3];
  const uint32_t *T0 = t.fwd[0], *T1 = t.fwd[1], *T2 = t.fwd[2], *T3 = t.fwd[3];
  // Runs rounds - 1 full rounds, advancing rk by four words each time. Picking bytes from s0..s3
  // diagonally performs ShiftRows.
  for (int r = 1; r < ctx->rounds; ++r) {
    rk += 4;
    uint32_t t0 = T0[s0 >> 24] ^ T1[(s1 >> 16) & 0xFF] ^ T2[(s2 >> 8) & 0xFF] ^ T3[s3 & 0xFF] ^ rk[0];
    uint32_t t1 = T0[s1 >> 24] ^ T1[(s2 >> 16) & 0xFF] ^ T2[(s3 >> 8) & 0xFF] ^ T3[s0 & 0xFF] ^ rk[1];
    uint32_t t2 = T0[s2 >> 24] ^ T1[(s3 >> 16) & 0xFF] ^ T2[(s0 >> 8) & 0xFF] ^ T3[s1 & 0xFF] ^ rk[2];
    uint32_t t3 = T0[s3 >> 24] ^ T1[(s0 >> 16) & 0xFF] ^ T2[(s1 >> 8) & 0xFF] ^ T3[s2 & 0xFF] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  const uint8_t* S = t.sbox;
  // The last round has no MixColumns, so it takes bare S-box bytes. Its key is words 4*rounds to
  // 4*rounds+3, for example 40..43 with 10 rounds.
  auto last = [S](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return uint32_t(S[a >> 24]) << 24 | uint32_t(S[(b >> 16) & 0xFF]) << 16 | uint32_t(S[(c >> 8) & 0xFF]) << 8 |
           S[d & 0xFF];
  };
  StoreBe32(out, last(s0, s1, s2, s3) ^ rk[0]);
  StoreBe32(out + 4, last(s1, s2, s3, s0) ^ rk[1]);
  StoreBe32(out + 8, last(s2, s3, s0, s1) ^ rk[2]);
  StoreBe32(out + 12, last(s3, s0, s1, s2) ^ rk[3]);
}

void DecryptBlock(const AesTables& t, const AesContext* ctx, const uint8_t in[16], uint8_t out[16]) {
  const uint32_t* rk = ctx->roundKeys;
  uint32_t s0 = LoadBe32(in) ^ rk[0], s1 = LoadBe32(in + 4) ^ rk[1];
  uint32_t s2 = LoadBe32(in + 8) ^ rk[2], s3 = LoadBe32(in + 12) ^ rk[3];
  const uint32_t *T0 = t.inv[0], *T1 = t.inv[1], *T2 = t.inv[2], *T3 = t.inv[3];
  for (int r = 1; r < ctx->rounds; ++r) {
    rk += 4;
    // Inverse rounds take bytes along the opposite diagonal (s3 before s2), which undoes
    // ShiftRows. They expect the schedule made by AesExpandDecryptKey.
    uint32_t t0 = T0[s0 >> 24] ^ T1[(s3 >> 16) & 0xFF] ^ T2[(s2 >> 8) & 0xFF] ^ T3[s1 & 0xFF] ^ rk[0];
    uint32_t t1 = T0[s1 >> 24] ^ T1[(s0 >> 16) & 0xFF] ^ T2[(s3 >> 8) & 0xFF] ^ T3[s2 & 0xFF] ^ rk[1];
    uint32_t t2 = T0[s2 >> 24] ^ T1[(s1 >> 16) & 0xFF] ^ T2[(s0 >> 8) & 0xFF] ^ T3[s3 & 0xFF] ^ rk[2];
    uint32_t t3 = T0[s3 >> 24] ^ T1[(s2 >> 16) & 0xFF] ^ T2[(s1 >> 8) & 0xFF] ^ T3[s0 & 0xFF] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  const uint8_t* S = t.invSbox;
  auto last = [S](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return uint32_t(S[a >> 24]) << 24 | uint32_t(S[(b >> 16) & 0xFF]) << 16 | uint32_t(S[(c >> 8) & 0xFF]) << 8 |
           S[d & 0xFF];
  };
  StoreBe32(out, last(s0, s3, s2, s1) ^ rk[0]);
  StoreBe32(out + 4, last(s1, s0, s3, s2) ^ rk[1]);
  StoreBe32(out + 8, last(s2, s1, s0, s3) ^ rk[2]);
  StoreBe32(out + 12, last(s3, s2, s1, s0) ^ rk[3]);
}

}  // namespace

AesResult AesExpandEncryptKey(AesContext* ctx, const uint8_t* key, int keyBits) {
  const int rounds = RoundsForKeyBits(keyBits);
  if (!ctx || !key || rounds == 0) return kAesBadKeySize;
  // Clears the unused tail, so a 128-bit schedule keeps no words from an earlier, longer key.
  std::memset(ctx->roundKeys, 0, sizeof ctx->roundKeys);
  ExpandKey(Tables(), ctx->roundKeys, key, keyBits / 32, rounds);
  ctx->rounds = rounds;
  return kAesOk;
}

AesResult AesExpandDecryptKey(AesContext* ctx, const uint8_t* key, int keyBits) {
  AesContext scratch;
  if (!ctx) return kAesBadKeySize;
  // A bad key size or a null key returns here, before ctx is touched.
  if (AesResult r = AesExpandEncryptKey(&scratch, key, keyBits); r != kAesOk) return r;
  const AesTables& t = Tables();
  const int rounds = scratch.rounds;
  uint32_t* schedule = ctx->roundKeys;
  std::memset(schedule, 0, sizeof ctx->roundKeys);
  // Equivalent inverse cipher: round keys in reverse order, the middle ones through InvMixColumns.
  for (int r = 0; r <= rounds; ++r) {
    const uint32_t* src = scratch.roundKeys + 4 * (rounds - r);
    uint32_t* dst = schedule + 4 * r;
    for (int j = 0; j < 4; ++j) {
      uint32_t w = src[j];
      // inv[k][sbox[b]] is InvMixColumns applied to invSbox[sbox[b]] = b. The xor of the four
      // lookups is therefore InvMixColumns of w alone. The first and last round keys are copied as
      // they are.
      if (r != 0 && r != rounds)
        w = t.inv[0][t.sbox[w >> 24]] ^ t.inv[1][t.sbox[(w >> 16) & 0xFF]] ^ t.inv[2][t.sbox[(w >> 8) & 0xFF]] ^
            t.inv[3][t.sbox[w & 0xFF]];
      dst[j] = w;
    }
  }
  ctx->rounds = rounds;
  // Leave no copy of the encryption schedule behind on the stack.
  volatile uint8_t* wipe = reinterpret_cast<volatile uint8_t*>(&scratch);
  for (size_t i = 0; i < sizeof scratch; ++i)
    wipe[i] = 0;
  return kAesOk;
}

AesResult AesTransformBlock(const AesContext* ctx, int mode, const uint8_t in[16], uint8_t out[16]) {
  if (!HasKey(ctx)) return kAesNoKey;
  if (mode == kAesEncrypt)
    EncryptBlock(Tables(), ctx, in, out);
  else
    DecryptBlock(Tables(), ctx, in, out);
  return kAesOk;
}

AesResult AesCbc(const AesContext* ctx, int mode, int length, uint8_t iv[16], const uint8_t* in, uint8_t* out) {
  if (!HasKey(ctx)) return kAesNoKey;
  if (length < 0 || length % 16 != 0) return kAesBadLength;
  const AesTables& t = Tables();
  uint8_t block[16];
  for (int pos = 0; pos < length; pos += 16) {
    if (mode == kAesEncrypt) {
      for (int i = 0; i < 16; ++i)
        block[i] = uint8_t(in[pos + i] ^ iv[i]);
      EncryptBlock(t, ctx, block, out + pos);
      std::memcpy(iv, out + pos, 16);
    } else {
      uint8_t saved[16];
      // The ciphertext is saved first because out may alias in. The next chaining value must be
      // this ciphertext, not the plain text written over it.
      std::memcpy(saved, in + pos, 16);
      DecryptBlock(t, ctx, saved, block);
      for (int i = 0; i < 16; ++i)
        out[pos + i] = uint8_t(block[i] ^ iv[i]);
      std::memcpy(iv, saved, 16);
    }
  }
  return kAesOk;
}

AesResult AesCfb128(const AesContext* ctx, int mode, int length, int* ivOffset, uint8_t iv[16], const uint8_t* in,
                    uint8_t* out) {
  if (!HasKey(ctx)) return kAesNoKey;
  if (length < 0) return kAesBadLength;
  if (!ivOffset || *ivOffset < 0 || *ivOffset > 15) return kAesBadOffset;
  const AesTables& t = Tables();
  int offset = *ivOffset;
  for (int pos = 0; pos < length; ++pos) {
    // A new keystream block is made only when the offset wraps to 0, by encrypting iv in place.
    // This is why both directions use the encryption schedule.
    if (offset == 0) EncryptBlock(t, ctx, iv, iv);
    const uint8_t c = in[pos];
    out[pos] = uint8_t(c ^ iv[offset]);
    // The feedback is always the ciphertext byte: the output when encrypting, the input when
    // decrypting.
    iv[offset] = (mode == kAesEncrypt) ? out[pos] : c;
    // Example: starting at offset 14 with 3 bytes uses iv[14] and iv[15], then encrypts iv and
    // uses iv[0], leaving *ivOffset = 1.
    offset = (offset + 1) & 15;
  }
  *ivOffset = offset;
  return kAesOk;
}
