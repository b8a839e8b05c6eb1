// Small stdio helpers with 64-bit offsets on every target (long is 32-bit on Windows).
#pragma once

#include <cstdint>
#include <cstdio>

namespace pack_io {

bool Seek(FILE* file, int64_t offset);
bool SeekEnd(FILE* file);
bool Tell(FILE* file, int64_t& offset);
// Size of an open file; leaves the position at the end.
bool FileSize(FILE* file, int64_t& size);
// Writes the stream's buffer to the system and the system's cache to the device, so the bytes survive a
// power cut. Costs a device round trip: once ahead of the links that make the bytes reachable (per
// link for a single change, twice per merge), never per write.
bool SyncToDevice(FILE* file);
// Cuts the file back to `size` bytes and flushes the cut to the device; the stream's position is then
// undefined. False when either fails.
bool Truncate(FILE* file, int64_t size);
// True when path names the very file that is open as file (same volume and file id).
bool IsSameFile(FILE* file, const char* path);

}  // namespace pack_io
