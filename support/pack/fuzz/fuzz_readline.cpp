// ReadLine, Read and Seek over arbitrary content. Input: 2 bytes of maxLen (little-endian, so values past
// the accepted range come up too), then the content.
#include "pack/sfile_system.h"

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int maxLen = int(data[0] | data[1] << 8) % 2200 - 50;
  SFileHandle handle;
  handle.SetContent(data + 2, int(size - 2));

  const size_t destSize = size_t(kPackMaxLineLength) + 2;
  std::vector<char> dest(destSize + 1, '#');
  for (;;) {
    const int before = handle.readPos;
    char* line = handle.ReadLine(dest.data(), maxLen);
    const int taken = handle.readPos - before;
    if (line) {
      // The line is exactly the bytes taken (NULs inside included), ends in its only "\n", then a NUL.
      if (line != dest.data() || taken < 2 || taken > maxLen || line[taken - 1] != '\n' || line[taken] != '\0' ||
          std::memcmp(line, data + 2 + before, size_t(taken)) != 0 ||
          std::memchr(line, '\n', size_t(taken) - 1) != nullptr)
        std::abort();
    }
    if (maxLen >= 0 && maxLen <= kPackMaxLineLength && dest[size_t(maxLen) + 1] != '#')
      std::abort();  // more than maxLen + 1 bytes written
    if (dest[destSize] != '#') std::abort();
    if (taken == 0) break;
  }
  if (handle.readPos < 0 || handle.readPos > handle.dataSize) std::abort();

  char buffer[64];
  handle.Seek(maxLen, data[0] % 3);
  const int got = handle.Read(buffer, int(sizeof buffer));
  if (got < 0 || got > int(sizeof buffer) || handle.readPos > handle.dataSize) std::abort();
  return 0;
}
