// Whole-pack copies: Optimize (rebuild into a fresh pack, dead space dropped) and MergeInto (copy a
// patch pack into an existing pack). Stored bytes are copied as they are, never decoded, so source
// and target must share the same coding.
#include "pack/sfile_system.h"

#include "file_io.h"

#include <cstring>

int SFileSystem::Optimize(const char* newPath) {
  // Writing into the open pack itself would truncate it.
  if (!m_file || !newPath || pack_io::IsSameFile(m_file, newPath)) return 0;
  SFileSystem target;
  if (!Create(newPath) || !target.Open(newPath)) return 0;
  DirState saved = SaveDir();
  int ok = ChangeDir("/");
  if (ok) {
    m_depth = 0;
    ok = CopyListing(target, false);
  }
  target.Close();
  RestoreDir(saved);
  return ok;
}

int SFileSystem::MergeInto(const char* targetPath) {
  // Merging a pack into itself would grow it without end.
  if (!m_file || !targetPath || pack_io::IsSameFile(m_file, targetPath)) return 0;
  SFileSystem target;
  if (!target.Open(targetPath) || !ChangeDir("/")) return 0;
  m_depth = 0;
  return CopyListing(target, true);
}

int SFileSystem::OptimizeDir(SFileSystem& target, const char* name) { return CopyDir(target, name, false); }

int SFileSystem::MergeDir(SFileSystem& target, const char* name) { return CopyDir(target, name, true); }

// Copies the current listing, item by item, into the target's current directory. Directories recurse;
// files are copied as stored bytes. In a merge, a name the target already holds is replaced by linking
// the new entry in the old one's place, so there is no moment at which the name is missing.
int SFileSystem::CopyListing(SFileSystem& target, bool merge) {
  for (size_t i = 0; i < m_listing.size(); ++i) {
    const SFileEntry entry = m_listing[i]->entry;
    if (entry.type == kEntryDirectory) {
      if (std::strcmp(entry.name, ".") == 0 || std::strcmp(entry.name, "..") == 0) continue;
      if (!CopyDir(target, entry.name, merge)) return 0;
      continue;
    }
    if (entry.type != kEntryFile)  // an entry of unknown type cannot be copied faithfully
      return 0;
    if (entry.storedSize == 0) continue;
    // Read straight from the listing item: no slot is taken, so open files of the caller do not matter.
    std::vector<uint8_t> stored;
    if (!ReadStoredBytes(*m_listing[i], stored)) return 0;
    int added;
    if (merge && target.FindEntry(entry.name))
      added = target.ReplaceRaw(entry.name, stored.data(), entry.storedSize, entry.unpackedSize);
    else
      added = target.AddRaw(entry.name, stored.data(), entry.storedSize, entry.unpackedSize);
    if (!added) return 0;
  }
  return 1;
}

int SFileSystem::CopyDir(SFileSystem& target, const char* name, bool merge) {
  if (m_depth >= kPackMaxDirDepth) return 0;
  // This pack is only read, so its listing can be set aside and put back exactly, whatever happens.
  // A directory that is a file in the target fails at the target's ChangeDir.
  DirState saved = SaveDir();
  int ok = ChangeDir(name) && target.MakeDir(name) && target.ChangeDir(name);
  if (ok) {
    ++m_depth;
    ok = CopyListing(target, merge);
    --m_depth;
  }
  RestoreDir(saved);
  return ok && target.ChangeDir("..");
}
