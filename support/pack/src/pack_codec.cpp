/*
 * Wraps zlib compress and uncompress, ciphering the compressed bytes in place when g_bEncryptPack
 * is set; decompression deciphers src itself before inflating it.
 */
#include "pack/pack_codec.h"

#include "pack/file_crypt.h"

#include <zlib.h>

int g_bEncryptPack = 0;

int PackCompress(uint8_t* dest, unsigned long* destLen, const uint8_t* src, unsigned long srcLen) {
  static CFileCrypt crypt;
  uLongf length = *destLen;
  const int status = compress(dest, &length, src, srcLen);
  *destLen = length;
  if (status == Z_OK && g_bEncryptPack) crypt.Encrypt(dest, length);
  return status;
}

int PackUncompress(uint8_t* dest, unsigned long* destLen, uint8_t* src, unsigned long srcLen) {
  static CFileCrypt crypt;
  if (g_bEncryptPack) crypt.Decrypt(src, srcLen);
  uLongf length = *destLen;
  const int status = uncompress(dest, &length, src, srcLen);
  *destLen = length;
  return status;
}

uint64_t PackCompressCapacity(uint64_t srcLen) {
  // The bound is 0.1% plus 12 bytes, with at least one byte of slack: 1000 bytes gives slack 1 and
  // a capacity of 1013.
  const uint64_t slack = (srcLen + 12) / 1000;
  return srcLen + (slack > 1 ? slack : 1) + 12;
}
