// MD5 (RFC 1321) and SHA-256 (FIPS 180-4), fed in any number of pieces.
#pragma once
#include <cstdint>
#include <string>

struct Md5Context {
  uint32_t bitCount[2];  // message length in bits, low word first
  uint32_t state[4];
  uint8_t buffer[64];
};

void Md5Start(Md5Context* ctx);
void Md5Feed(Md5Context* ctx, const uint8_t* data, int length);  // a length of 0 or less adds nothing
void Md5End(Md5Context* ctx, uint8_t digest[16]);

std::string Md5OfString(const std::string& text);     // the 16 raw digest bytes
std::string Md5HexOfString(const std::string& text);  // 32 lower-case hex digits

struct Sha256Context {
  uint32_t state[8];
  uint32_t bitCountHigh;
  uint32_t bitCountLow;
  uint8_t buffer[64];
};

void Sha256Start(Sha256Context* ctx);
void Sha256Feed(Sha256Context* ctx, const uint8_t* data, unsigned length);
void Sha256End(Sha256Context* ctx, uint8_t digest[32]);
void Sha256Of(const uint8_t* data, int length, uint8_t digest[32]);  // a length of 0 or less digests nothing
