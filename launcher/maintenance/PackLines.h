#pragma once
// The text lines of a file inside a pack, as the launcher's data files are read (the error texts, the
// agreement): a line of at most 1023 bytes with its "\n", in a buffer that holds it and its NUL.
#include <cstdint>

class SFileHandle;

namespace launcher {

class PackLines {
 public:
  // Longest line handed out is kLineLimit - 1 bytes with its "\n"; longer ones are skipped.
  static constexpr int kLineLimit = 1024;

  explicit PackLines(SFileHandle& file) : m_file(file) {}
  PackLines(const PackLines&) = delete;
  PackLines& operator=(const PackLines&) = delete;

  // The next line exactly as the pack hands it out: null at the end, for a line of "\n" alone and for a line
  // of kLineLimit bytes or more (which is then left part-read).
  const char* Take();
  // The next line that holds something: the pack hands out no line made of "\n" alone and cuts lines of
  // kLineLimit bytes or more; an empty line is passed over and a cut line is skipped to its end, so that neither
  // ends the reading early nor lets the tail of a long line pass for a line of its own. Null at the end.
  const char* Next();
  // As Next, except that a line of "\n" alone ends the reading (the end mark of the agreement text).
  const char* NextBeforeEmptyLine();

 private:
  const char* NextLine(bool emptyLineEnds);

  SFileHandle& m_file;
  char m_line[kLineLimit + 1];  // ReadLine writes the line, its "\n" and a NUL
};

}  // namespace launcher
