// SFileSystem: an open "SFILESYSTEM" pack with a current directory, its listing and eight slots
// for open files. SFileHandle: one entry, either a listing item or an open file held in memory.
//
// File layout (all integers 32-bit little-endian, signed; offset 0 means "none"):
//   SFileHeader at 0: "SFILESYSTEM\0".
//   SFileEntry (276 bytes): type, name[256], stored size, unpacked size, first entry, next.
//   The root chain starts at 12 with its "." entry. Each directory's chain starts with "." (first
//   entry = the chain's own start) and, except the root's, ".." (first entry = parent chain start).
//   A file entry is directly followed by its stored bytes. The pack only grows at its end; removal
//   unlinks, rename overwrites the name in place. Dead space is dropped by Optimize.
//
// Results are 1 for success and 0 for failure (null for the open operations); no exception leaves the
// library, and running out of memory is a failure like any other. Corrupt or hostile packs are refused,
// never followed blindly: every entry read is checked against the file, the entries of a chain must not
// overlap, a walk over the whole tree (Optimize, MergeInto) refuses a pack in which any entry is reached
// twice before it writes anything, and an unpacked size is believed only as far as the stored bytes can
// produce it. Every write is checked, and appended bytes are flushed to the device before the link that
// makes them reachable, so a failed write or a power cut leaves at most unreachable dead space. A merge
// does this for all its entries at once: two flushes to the device, however many entries it copies.
#pragma once

#include "pack/name_index.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pack_io {
class ByteSink;
class ExtentSet;
}  // namespace pack_io

struct SFileHeader {
  char signature[12];
};
static_assert(sizeof(SFileHeader) == 12);

enum : int32_t { kEntryDirectory = 0, kEntryFile = 1 };

// The in-memory copy of one on-disk entry. The disk form is serialised field by field (little-endian),
// so this record's own layout only has to hold the same values.
struct SFileEntry {
  int32_t type;
  char name[256];
  int32_t storedSize;
  int32_t unpackedSize;
  int32_t firstEntry;
  int32_t next;
};
static_assert(sizeof(SFileEntry) == 276);

constexpr int32_t kPackHeaderSize = 12;
constexpr int32_t kPackEntrySize = 276;
constexpr int32_t kPackRootOffset = kPackHeaderSize;
constexpr int kPackMaxName = 255;
constexpr int kPackMaxPath = 260;  // buffer size of the current path; paths hold at most 259 characters
constexpr int kPackSlotCount = 8;
constexpr int kPackMaxLineLength = 2047;  // largest maxLen accepted by SFileHandle::ReadLine
constexpr int32_t kPackMaxUnpackedSize = 1 << 30;
constexpr int kPackMaxDirDepth = 64;  // recursion limit of Optimize and MergeInto

class SFileHandle {
 public:
  SFileHandle();
  virtual ~SFileHandle();
  SFileHandle(const SFileHandle&) = delete;
  SFileHandle& operator=(const SFileHandle&) = delete;

  // Copies min(count, dataSize - readPos) bytes; 0 without data, at the end or for count < 0.
  int Read(void* dest, int count);
  // Returns dest holding the next line with its "\n" and a NUL, or null: see the .cpp for the rules.
  char* ReadLine(char* dest, int maxLen);
  // origin 0 = start, 1 = read position, 2 = end. 0 on success, -1 (nothing changed) otherwise.
  int Seek(int offset, int origin);

  // Gives the handle its own copy of bytes as content (tests and tools); read position 0. False (and
  // no content) when the memory cannot be had.
  bool SetContent(const void* bytes, int size);
  void Clear();

  SFileEntry entry;
  int32_t ownOffset = 0;
  std::unique_ptr<uint8_t[]> data;
  int32_t dataSize = 0;
  int32_t readPos = 0;
};

class SFileSystem {
 public:
  SFileSystem();
  virtual ~SFileSystem();
  SFileSystem(const SFileSystem&) = delete;
  SFileSystem& operator=(const SFileSystem&) = delete;

  int Create(const char* path);
  int Open(const char* path);
  void Close();
  bool IsOpen() const { return m_file != nullptr; }

  int ChangeDir(const char* path);
  int FindEntry(const char* name) const;
  // 1 without writing anything when the listing holds the name ("." always, ".." below the root).
  int MakeDir(const char* name);
  // Both code the content into stored bytes as they write them: beyond the caller's data, adding
  // takes a fixed amount of memory (a disk file is read a piece at a time).
  int AddFile(const char* path, const void* data, int length);
  int AddDiskFile(const char* diskPath);
  int AddRaw(const char* path, const void* stored, int storedSize, int unpackedSize);
  int Delete(const char* name);
  int Rename(const char* oldName, const char* newName);

  SFileHandle* OpenFile(const char* path);
  SFileHandle* OpenRaw(const char* path);
  // Remembers the directory it went to until the next call; Close and Open forget it.
  SFileHandle* OpenFileKeepDir(const char* path);
  void CloseFile(SFileHandle* slot);

  // Copies the live tree into a new pack at newPath (dead space dropped), flushes it to the device
  // and closes it; the current directory is kept. The open pack itself is refused as a target, and
  // so is a pack that is not a tree (nothing is created then). `stopped`, when given, is asked between files
  // and between pieces of a large one; once it answers true the copy ends with 0 (the new pack left unfinished).
  int Optimize(const char* newPath, const std::function<bool()>& stopped = {});
  // Copies the whole tree into the existing pack at targetPath; a file of the same name is
  // replaced by linking the new entry in its place, so every name reads either its old or its new
  // content at every moment. A file whose stored bytes the target already holds under that name is
  // left as it is, so merging the same pack again adds nothing. A pack that is not a tree, or that
  // the target refuses (a directory where the target has a file), is refused before the target is
  // touched; a merge that fails later cuts the target back to the size it had, unless it failed
  // among its final links. Ends in this pack's root on success.
  int MergeInto(const char* targetPath);
  // Whether a merge leaves out the file or directory at a path (a PathKey): a later merge of the same
  // run writes it, so a run merged again adds nothing for names the later packs change.
  using MergeSkip = std::function<bool(const std::string& pathKey)>;
  int MergeInto(const char* targetPath, const MergeSkip& replacedLater);
  // The PathKey of every file of the tree, in the order a merge writes them; 0 (and nothing added)
  // for a pack that is not a tree.
  int ListFilePaths(std::vector<std::string>& pathKeys);
  // A path as merges compare it: from the root, '/' between names, ASCII letters lower-cased (as
  // names compare), no trailing '/'.
  static std::string PathKey(const char* path);
  // The recursive steps: directory `name` of the current listing into the target's current directory.
  int OptimizeDir(SFileSystem& target, const char* name);
  int MergeDir(SFileSystem& target, const char* name);

  static std::string GetFileName(const char* path);
  static std::string GetDirPart(const char* path);
  static void SetEntryName(char name[256], const char* text);

  const char* CurrentPath() const { return m_currentPath; }
  const std::vector<std::unique_ptr<SFileHandle>>& Listing() const { return m_listing; }

 private:
  // Where the pack stands: the current chain, its listing and the current path.
  struct DirState {
    std::vector<std::unique_ptr<SFileHandle>> listing;
    std::vector<uint32_t> nameHashes;
    pack_io::NameIndex nameIndex;
    int32_t chainStart = 0;
    char path[kPackMaxPath] = {};
  };

  DirState SaveDir();
  void RestoreDir(DirState& state);
  // Puts the current directory back when it goes out of scope, however the scope is left. Meanwhile
  // the pack may only be written below that directory (inside a subdirectory's chain and at its end),
  // which leaves the directory's own chain, and so the kept listing, as it is.
  class DirKeeper {
   public:
    explicit DirKeeper(SFileSystem& fs) : m_fs(fs), m_saved(fs.SaveDir()) {}
    ~DirKeeper() { m_fs.RestoreDir(m_saved); }
    DirKeeper(const DirKeeper&) = delete;
    DirKeeper& operator=(const DirKeeper&) = delete;

   private:
    SFileSystem& m_fs;
    DirState m_saved;
  };
  class DepthStep;
  class WalkRoles;

  bool StopAsked() const { return m_stopped && m_stopped(); }
  bool ReadAt(int64_t offset, void* dest, size_t size);
  void DropReadCache() { m_cacheLength = 0; }
  bool ReadEntryAt(int64_t offset, SFileEntry& entry);
  int64_t EntryExtent(int64_t offset, const SFileEntry& entry) const;
  bool FindInChain(int32_t chainStart, const char* name, SFileEntry& found);
  bool ReadChain(int32_t chainStart, std::vector<std::unique_ptr<SFileHandle>>& items);
  bool EnterChain(int32_t chainStart, const char* pathComponent);
  bool EnterChild(int32_t chainStart, const char* name);
  int32_t ChildChain(const char* name);
  bool HoldsSameStoredBytes(int index, SFileSystem& source, const SFileHandle& item);
  bool StoredBytesAt(const SFileHandle& item, int64_t& at);
  bool ReadStoredBytes(const SFileHandle& item, std::unique_ptr<uint8_t[]>& bytes);
  bool FlushAppended();
  bool AppendBytes(const void* bytes, size_t size, int32_t& offset);
  bool WriteNextField(int32_t entryOffset, int32_t next);
  bool WriteHeldLinks(bool& linked);
  bool CutBack(int64_t size);
  bool Skips(const char* name) const;
  void ForgetFailedWrite();
  template <typename Produce>
  int AppendFile(SFileEntry& entry, int listingIndex, bool replace, Produce produce);
  int AddCoded(const char* path, const uint8_t* data, int length, FILE* source);
  int CopyStoredFrom(SFileSystem& source, const SFileHandle& item, bool replace);
  bool FinishAndClose();
  int FindListingIndex(const char* name, bool filesOnly = false) const;
  SFileHandle* OpenEntry(const char* path, bool raw);
  SFileHandle* OpenListingFile(const char* name, bool raw);
  SFileHandle* FreeSlot();
  bool ClaimListing(pack_io::ExtentSet& taken);
  int CopyListing(SFileSystem* target, bool merge, pack_io::ExtentSet& taken);
  int CopyDir(SFileSystem* target, const SFileHandle& item, bool merge, pack_io::ExtentSet& taken);
  int CopyNamedDir(SFileSystem& target, const char* name, bool merge);

  FILE* m_file = nullptr;
  int64_t m_fileSize = 0;
  // Appended bytes go to the device before each link. A pack that nothing reaches until it is finished
  // (the new pack of Optimize) is flushed once, at its end.
  bool m_flushBeforeLinks = true;
  // A merge holds back the links in the part of the file that was reachable when it began (offsets
  // below m_holdLinksBelow) until everything appended is on the device; reads see them meanwhile.
  int64_t m_holdLinksBelow = 0;
  std::map<int32_t, int32_t> m_heldLinks;  // entry offset -> its next field
  int32_t m_chainStart = 0;
  int m_depth = 0;
  // Asked by a copy out of this pack (Optimize) whether to end it early; empty otherwise.
  std::function<bool()> m_stopped;
  // While a merge walks this pack: the paths it leaves out, whether it only checks the walk against
  // the target (nothing written), and where it collects file paths (ListFilePaths).
  const MergeSkip* m_skip = nullptr;
  bool m_probe = false;
  std::vector<std::string>* m_collect = nullptr;
  // Read-ahead window for walking chains, whose entries lie close together. It lives for one
  // operation only (another SFileSystem may write the same file in between) and any write drops it.
  std::unique_ptr<uint8_t[]> m_cache;
  int64_t m_cacheStart = 0;
  size_t m_cacheLength = 0;
  std::vector<std::unique_ptr<SFileHandle>> m_listing;
  // Case-folded hash of each listing item's name, same order: a lookup in a large directory
  // compares names only where the hashes match.
  std::vector<uint32_t> m_nameHashes;
  mutable pack_io::NameIndex m_nameIndex;
  SFileHandle m_slots[kPackSlotCount];
  char m_currentPath[kPackMaxPath] = {};
  char m_lastDir[kPackMaxPath] = {};
};
