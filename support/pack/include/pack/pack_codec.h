// Coding of a pack entry's stored bytes: a zlib stream, enciphered with CFileCrypt over its whole
// 4-byte blocks when g_bEncryptPack is set.
#pragma once

#include <cstddef>
#include <cstdint>

// 1 = entries are enciphered after compression and deciphered before decompression. 0 at start;
// the launcher sets it to 1 at start-up. A pack does not record it: reader and writer must agree.
extern int g_bEncryptPack;

// Both return the zlib status (0 = success). destLen is in/out: capacity on entry, length on return.
int PackCompress(uint8_t* dest, unsigned long* destLen, const uint8_t* src, unsigned long srcLen);
// Deciphers src IN PLACE first when g_bEncryptPack is set: the caller's stored bytes are changed.
int PackUncompress(uint8_t* dest, unsigned long* destLen, uint8_t* src, unsigned long srcLen);

// Capacity the writer gives PackCompress: srcLen + max(1, (srcLen + 12) / 1000) + 12, never below
// zlib's own bound.
uint64_t PackCompressCapacity(uint64_t srcLen);
