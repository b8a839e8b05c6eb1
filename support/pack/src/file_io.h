// Small stdio helpers with 64-bit offsets on every target (long is 32-bit on Windows).
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace pack_io {

bool Seek(FILE* file, int64_t offset);
bool SeekEnd(FILE* file);
bool Tell(FILE* file, int64_t& offset);
// Size of an open file; leaves the position at the end.
bool FileSize(FILE* file, int64_t& size);
// Reads a whole file opened with "rb"; false when it cannot be opened or read, or exceeds maxSize.
bool ReadWholeFile(const char* path, std::vector<uint8_t>& content, int64_t maxSize);
// True when path names the very file that is open as file (same volume and file id).
bool IsSameFile(FILE* file, const char* path);

}  // namespace pack_io
