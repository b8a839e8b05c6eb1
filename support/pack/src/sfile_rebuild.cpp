// Whole-pack copies: Optimize (rebuild into a fresh pack, dead space dropped) and MergeInto (copy a
// patch pack into an existing pack). Stored bytes are copied as they are, never decoded, so source
// and target must share the same coding.
//
// A copy walks the source's tree, and a sound pack is a tree: every entry reached once, none lying
// over another. Each walk claims the bytes of every entry it reaches and stops at the first entry
// that is claimed twice, so what it writes is bounded by the source's live bytes. The walk runs
// once without a target first: a pack that is not a tree is refused before the target is touched.
#include "pack/sfile_system.h"

#include "extent_set.h"
#include "file_io.h"

#include <cstring>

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

int SFileSystem::Optimize(const char* newPath) try {
  // Writing into the open pack itself would truncate it.
  if (!m_file || !newPath || pack_io::IsSameFile(m_file, newPath)) return 0;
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

int SFileSystem::MergeInto(const char* targetPath) try {
  // Merging a pack into itself would grow it without end.
  if (!m_file || !targetPath || pack_io::IsSameFile(m_file, targetPath)) return 0;
  SFileSystem target;
  if (!target.Open(targetPath) || !ChangeDir("/")) return 0;
  m_depth = 0;
  pack_io::ExtentSet checked;
  if (!CopyListing(nullptr, true, checked)) return 0;
  checked.Clear();
  pack_io::ExtentSet copied;
  // The caller may remove the patch once this returns 1: the merged entries must be on the device.
  return CopyListing(&target, true, copied) && target.FinishAndClose();
} catch (...) {
  return 0;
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
    const SFileHandle& item = *m_listing[i];
    if (item.entry.type == kEntryDirectory) {
      if (!IsDotName(item.entry.name) && !CopyDir(target, item, merge, taken)) return 0;
    } else if (target && item.entry.storedSize > 0) {
      const bool replace = merge && target->FindEntry(item.entry.name);
      if (!target->CopyStoredFrom(*this, item, replace)) return 0;
    }
  }
  return 1;
}

int SFileSystem::CopyDir(SFileSystem* target, const SFileHandle& item, bool merge, pack_io::ExtentSet& taken) {
  if (m_depth >= kPackMaxDirDepth || item.entry.type != kEntryDirectory) return 0;
  const std::string name = item.entry.name;
  // This pack is only read, so its listing can be set aside and put back exactly, whatever happens.
  DirKeeper keep(*this);
  DepthStep step(m_depth);
  // The directory is entered through its own entry, never looked up by name again: the walk reaches
  // exactly the chain this entry names.
  char path[kPackMaxPath];
  std::memcpy(path, m_currentPath, sizeof path);
  const size_t length = std::strlen(path);
  if (length + name.size() + 1 >= sizeof path) return 0;
  std::memcpy(path + length, name.c_str(), name.size());
  std::strcpy(path + length + name.size(), "/");
  if (!EnterChain(item.entry.firstEntry, path)) return 0;
  // A directory that is a file in the target fails at the target's ChangeDir.
  if (target && !(target->MakeDir(name.c_str()) && target->ChangeDir(name.c_str()))) return 0;
  if (!CopyListing(target, merge, taken)) return 0;
  return !target || target->ChangeDir("..");
}
