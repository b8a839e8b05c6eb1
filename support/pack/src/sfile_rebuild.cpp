// Whole-pack copies: Optimize (rebuild into a fresh pack, dead space dropped) and MergeInto (copy a
// patch pack into an existing pack). Stored bytes are copied as they are, never decoded, so source
// and target must share the same coding.
//
// A copy walks the source's tree, and a sound pack is a tree: every entry reached once, none lying
// over another. Each walk claims the bytes of every entry it reaches and stops at the first entry
// that is claimed twice, so what it writes is bounded by the source's live bytes. The walk runs
// once without a target first: a pack that is not a tree is refused before the target is touched.
//
// Both sides are walked with what the walk already knows: a directory is entered through the entry in
// the listing at hand and left by putting that listing back, never by looking its name up again or
// reading its parent anew, so a copy costs in proportion to the pack, however many directories it has.
#include "pack/sfile_system.h"

#include "extent_set.h"
#include "file_io.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

bool IsDotName(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

bool HasSeparator(const char* name) { return std::strpbrk(name, "/\\") != nullptr; }

}  // namespace

class SFileSystem::DepthStep {
 public:
  explicit DepthStep(int& depth) : m_depth(depth) { ++m_depth; }
  ~DepthStep() { --m_depth; }
  DepthStep(const DepthStep&) = delete;
  DepthStep& operator=(const DepthStep&) = delete;

 private:
  int& m_depth;
};

int SFileSystem::Optimize(const char* newPath, const std::function<bool()>& stopped) try {
  // Writing into the open pack itself would truncate it.
  if (!m_file || !newPath || pack_io::IsSameFile(m_file, newPath)) return 0;
  struct StopScope {
    SFileSystem& fs;
    ~StopScope() { fs.m_stopped = nullptr; }
  } stopScope{*this};
  m_stopped = stopped;
  DirKeeper keep(*this);
  m_depth = 0;
  pack_io::ExtentSet checked;
  if (!ChangeDir("/") || !CopyListing(nullptr, false, checked)) return 0;
  checked.Clear();
  SFileSystem target;
  if (!Create(newPath) || !target.Open(newPath)) return 0;
  // Nothing reaches the new pack before it is finished: one flush to the device at its end covers
  // every link, and success comes only once it is done and the file closed cleanly.
  target.m_flushBeforeLinks = false;
  pack_io::ExtentSet copied;
  return CopyListing(&target, false, copied) && target.FinishAndClose();
} catch (...) {
  return 0;
}

// Sets what a walk over this pack does besides copying, and puts it back however the walk ends.
class SFileSystem::WalkRoles {
 public:
  WalkRoles(SFileSystem& fs, const MergeSkip* skip, std::vector<std::string>* collect) : m_fs(fs) {
    m_fs.m_skip = skip;
    m_fs.m_collect = collect;
    m_fs.m_probe = false;
  }
  ~WalkRoles() {
    m_fs.m_skip = nullptr;
    m_fs.m_collect = nullptr;
    m_fs.m_probe = false;
  }
  WalkRoles(const WalkRoles&) = delete;
  WalkRoles& operator=(const WalkRoles&) = delete;

 private:
  SFileSystem& m_fs;
};

int SFileSystem::MergeInto(const char* targetPath) { return MergeInto(targetPath, MergeSkip()); }

int SFileSystem::MergeInto(const char* targetPath, const MergeSkip& replacedLater) try {
  // Merging a pack into itself would grow it without end.
  if (!m_file || !targetPath || pack_io::IsSameFile(m_file, targetPath)) return 0;
  SFileSystem target;
  if (!target.Open(targetPath) || !ChangeDir("/")) return 0;
  WalkRoles roles(*this, replacedLater ? &replacedLater : nullptr, nullptr);
  m_depth = 0;
  // The first walk checks this pack and what the target would refuse, writing nothing: a merge that
  // cannot be done whole is refused before the target is touched.
  m_probe = true;
  pack_io::ExtentSet checked;
  if (!CopyListing(&target, true, checked)) return 0;
  m_probe = false;
  checked.Clear();
  pack_io::ExtentSet copied;
  // Everything is appended first, with the links into what the pack reached before held back; then one
  // flush to the device, the held links, and one more flush: a merge killed at any point leaves every
  // name with its old or its new content, and the caller may remove the patch once this returns 1.
  const int64_t end = target.m_fileSize;
  target.m_flushBeforeLinks = false;
  target.m_holdLinksBelow = end;
  bool linked = false;
  bool done = false;
  try {
    done = CopyListing(&target, true, copied) && target.WriteHeldLinks(linked);
  } catch (...) {
  }
  if (done) return target.FinishAndClose();
  // Until the first held link is written nothing appended is reachable: the target goes back to the
  // size it had, so a merge that fails at every start does not grow it.
  if (!linked) target.CutBack(end);
  return 0;
} catch (...) {
  return 0;
}

int SFileSystem::ListFilePaths(std::vector<std::string>& pathKeys) try {
  if (!m_file) return 0;
  DirKeeper keep(*this);
  std::vector<std::string> found;
  WalkRoles roles(*this, nullptr, &found);
  m_depth = 0;
  pack_io::ExtentSet checked;
  if (!ChangeDir("/") || !CopyListing(nullptr, true, checked)) return 0;
  pathKeys.insert(pathKeys.end(), found.begin(), found.end());
  return 1;
} catch (...) {
  return 0;
}

std::string SFileSystem::PathKey(const char* path) {
  std::string key;
  for (const char* c = path ? path : ""; *c; ++c) {
    if (*c == '/' || *c == '\\') {
      if (!key.empty() && key.back() != '/') key += '/';
    } else {
      if (key.empty()) key += '/';
      key += (*c >= 'A' && *c <= 'Z') ? char(*c - 'A' + 'a') : *c;
    }
  }
  if (!key.empty() && key.back() == '/') key.pop_back();
  return key.empty() ? "/" : key;
}

// Whether the walk leaves out item `name` of the current directory.
bool SFileSystem::Skips(const char* name) const {
  return m_skip && *m_skip && (*m_skip)(PathKey((std::string(m_currentPath) + name).c_str()));
}

// Cuts the file back to `size`, the end it had before a merge appended; false when the cut failed.
bool SFileSystem::CutBack(int64_t size) {
  DropReadCache();
  m_heldLinks.clear();
  m_holdLinksBelow = 0;
  if (!m_file || !pack_io::Truncate(m_file, size)) return false;
  m_fileSize = size;
  return true;
}

int SFileSystem::OptimizeDir(SFileSystem& target, const char* name) { return CopyNamedDir(target, name, false); }

int SFileSystem::MergeDir(SFileSystem& target, const char* name) { return CopyNamedDir(target, name, true); }

int SFileSystem::CopyNamedDir(SFileSystem& target, const char* name, bool merge) try {
  if (!m_file || !name || &target == this) return 0;
  const int index = FindListingIndex(name);
  if (index < 0) return 0;
  const SFileHandle& item = *m_listing[size_t(index)];
  const int64_t extent = EntryExtent(item.ownOffset, item.entry);
  m_depth = 0;
  pack_io::ExtentSet checked;
  if (!checked.Claim(item.ownOffset, extent) || !CopyDir(nullptr, item, merge, checked)) return 0;
  checked.Clear();
  pack_io::ExtentSet copied;
  return copied.Claim(item.ownOffset, extent) && CopyDir(&target, item, merge, copied);
} catch (...) {
  return 0;
}

// Claims the bytes of every item of the current listing; false when one was claimed before, overlaps
// another, or cannot be copied faithfully (unknown type, stored bytes outside the file, a name that
// cannot be written).
bool SFileSystem::ClaimListing(pack_io::ExtentSet& taken) {
  for (const auto& item : m_listing) {
    const SFileEntry& entry = item->entry;
    if (entry.type == kEntryFile) {
      if (entry.storedSize < 0 || entry.storedSize > m_fileSize - item->ownOffset - kPackEntrySize) return false;
    } else if (entry.type != kEntryDirectory) {
      return false;
    }
    if (!IsDotName(entry.name) && (entry.name[0] == '\0' || HasSeparator(entry.name))) return false;
    if (!taken.Claim(item->ownOffset, EntryExtent(item->ownOffset, entry))) return false;
  }
  return true;
}

// Copies the current listing, item by item, into the target's current directory (with no target, only
// walks and checks). Directories recurse; files are copied as stored bytes. In a merge, a name the
// target already holds is replaced by linking the new entry in the old one's place, so there is no
// moment at which the name is missing.
int SFileSystem::CopyListing(SFileSystem* target, bool merge, pack_io::ExtentSet& taken) {
  if (!ClaimListing(taken)) return 0;
  for (size_t i = 0; i < m_listing.size(); ++i) {
    if (StopAsked()) return 0;
    const SFileHandle& item = *m_listing[i];
    const bool dot = IsDotName(item.entry.name);
    if (!dot && Skips(item.entry.name)) continue;
    if (item.entry.type == kEntryDirectory) {
      if (!dot && !CopyDir(target, item, merge, taken)) return 0;
      continue;
    }
    if (item.entry.storedSize <= 0) continue;
    if (dot) return 0;  // a file cannot take the name of a directory's own entries
    if (m_collect) m_collect->push_back(PathKey((std::string(m_currentPath) + item.entry.name).c_str()));
    if (!target) continue;
    const int found = merge ? target->FindListingIndex(item.entry.name) : -1;
    if (m_probe) {
      if (found == 0) return 0;  // the head of the target's chain cannot be replaced
      continue;
    }
    // A merge done again (a kept patch folder is merged at every start) must not grow the pack.
    if (found >= 0 && target->HoldsSameStoredBytes(found, *this, item)) continue;
    if (!target->CopyStoredFrom(*this, item, found >= 0)) return 0;
  }
  return 1;
}

int SFileSystem::CopyDir(SFileSystem* target, const SFileHandle& item, bool merge, pack_io::ExtentSet& taken) {
  if (m_depth >= kPackMaxDirDepth || item.entry.type != kEntryDirectory) return 0;
  // This pack is only read, so its listing can be set aside and put back exactly, whatever happens.
  DirKeeper keep(*this);
  DepthStep step(m_depth);
  // The directory is entered through its own entry, never looked up by name again: the walk reaches
  // exactly the chain this entry names.
  if (!EnterChild(item.entry.firstEntry, item.entry.name)) return 0;
  if (!target) return CopyListing(nullptr, merge, taken);
  int32_t chain = 0;
  if (m_probe) {
    // What the copy will find: nothing of this name yet (nothing below it to check in the target), a
    // directory to merge into, or a file, which a directory does not replace.
    const int index = target->FindListingIndex(item.entry.name);
    if (index < 0) return CopyListing(nullptr, merge, taken);
    const SFileEntry& entry = target->m_listing[size_t(index)]->entry;
    if (entry.type != kEntryDirectory || IsDotName(entry.name)) return 0;
    chain = entry.firstEntry;
  } else {
    // The target writes only inside this directory and at its end, so its listing can be put back too.
    chain = target->ChildChain(item.entry.name);
  }
  if (chain == 0) return 0;
  DirKeeper keepTarget(*target);
  return target->EnterChild(chain, item.entry.name) && CopyListing(target, merge, taken);
}

// Makes the chain at chainStart, directory `name` of the current directory, the current directory.
bool SFileSystem::EnterChild(int32_t chainStart, const char* name) {
  char path[kPackMaxPath];
  const size_t length = std::strlen(m_currentPath);
  const size_t nameLength = std::strlen(name);
  if (length + nameLength + 1 >= sizeof path) return false;
  std::memcpy(path, m_currentPath, length);
  std::memcpy(path + length, name, nameLength);
  std::strcpy(path + length + nameLength, "/");
  return EnterChain(chainStart, path);
}

// The chain of directory `name` of the current listing, made first when the name is free; 0 when a
// file holds the name (a directory does not replace a file) or the directory cannot be made.
int32_t SFileSystem::ChildChain(const char* name) {
  int index = FindListingIndex(name);
  if (index < 0) {
    if (!MakeDir(name)) return 0;
    index = int(m_listing.size()) - 1;
  }
  const SFileEntry& entry = m_listing[size_t(index)]->entry;
  return entry.type == kEntryDirectory && !IsDotName(entry.name) ? entry.firstEntry : 0;
}

// True when item `index` of the current listing is a file with exactly the sizes and stored bytes of
// `item` of source. Costs one read of both, which is less than a copy and adds nothing to the pack.
bool SFileSystem::HoldsSameStoredBytes(int index, SFileSystem& source, const SFileHandle& item) {
  const SFileHandle& own = *m_listing[size_t(index)];
  if (own.entry.type != kEntryFile || own.entry.storedSize != item.entry.storedSize ||
      own.entry.unpackedSize != item.entry.unpackedSize)
    return false;
  int64_t ownAt = 0, sourceAt = 0;
  if (!StoredBytesAt(own, ownAt) || !source.StoredBytesAt(item, sourceAt)) return false;
  constexpr int64_t kChunk = 64 * 1024;
  const int64_t size = item.entry.storedSize;
  const size_t chunk = size_t(std::min(size, kChunk));
  std::unique_ptr<uint8_t[]> mine(new (std::nothrow) uint8_t[chunk]);
  std::unique_ptr<uint8_t[]> theirs(new (std::nothrow) uint8_t[chunk]);
  if (!mine || !theirs) return false;
  for (int64_t done = 0; done < size;) {
    const size_t n = size_t(std::min(size - done, int64_t(chunk)));
    if (!ReadAt(ownAt + done, mine.get(), n) || !source.ReadAt(sourceAt + done, theirs.get(), n) ||
        std::memcmp(mine.get(), theirs.get(), n) != 0)
      return false;
    done += int64_t(n);
  }
  return true;
}
