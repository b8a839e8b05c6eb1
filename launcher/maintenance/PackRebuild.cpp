#include "PackRebuild.h"

#include "pack/sfile_system.h"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace launcher {

bool ReplaceFileAtomically(const std::string& from, const std::string& to) {
#ifdef _WIN32
  return ::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
  if (std::rename(from.c_str(), to.c_str()) != 0) return false;
  // The new name reaches the disk with its folder.
  const size_t slash = to.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : to.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
#endif
}

RebuildResult RebuildPack(SFileSystem& pack, const std::string& packPath, const std::string& newPath,
                          const std::function<bool()>& stopped) {
  pack.Close();
  if (pack.Open(packPath.c_str()) != 1) {
    pack.Close();
    return RebuildResult::PackDoesNotOpen;
  }
  std::remove(newPath.c_str());
  // Optimize flushes the new pack to the device before it returns.
  const bool written = pack.Optimize(newPath.c_str(), stopped) == 1;
  pack.Close();
  // A stop after the last file still keeps the old pack: the new one takes its place only when nobody asked.
  if (written && !(stopped && stopped()) && ReplaceFileAtomically(newPath, packPath)) return RebuildResult::Rebuilt;
  std::remove(newPath.c_str());
  return RebuildResult::Failed;
}

}  // namespace launcher
