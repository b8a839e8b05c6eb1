/*
 * Hands out a pack file's text lines one at a time through one fixed buffer; Next and
 * NextBeforeEmptyLine retry Take until it yields a line, optionally stopping at a bare newline.
 */
#include "PackLines.h"

#include <cstring>

#include "pack/sfile_system.h"

namespace launcher {

const char* PackLines::Take() { return m_file.ReadLine(m_line, kLineLimit); }

const char* PackLines::Next() { return NextLine(false); }

const char* PackLines::NextBeforeEmptyLine() { return NextLine(true); }

const char* PackLines::NextLine(bool emptyLineEnds) {
  while (m_file.readPos < m_file.dataSize) {
    const int32_t start = m_file.readPos;
    if (const char* line = Take()) return line;
    if (emptyLineEnds && m_file.readPos == start + 1 && m_file.data[start] == '\n') return nullptr;
    // An overlong line is skipped to just past its next newline, or to the end of the data.
    if (m_file.readPos - start >= kLineLimit) {
      const void* end = std::memchr(m_file.data.get() + m_file.readPos, '\n', size_t(m_file.dataSize - m_file.readPos));
      m_file.readPos =
          end != nullptr ? int32_t(static_cast<const uint8_t*>(end) - m_file.data.get()) + 1 : m_file.dataSize;
    }
  }
  return nullptr;
}

}  // namespace launcher
