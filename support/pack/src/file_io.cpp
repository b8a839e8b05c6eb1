/*
 * Stdio helpers that keep file offsets 64-bit on Windows and POSIX alike, each reporting failure
 * as false. FileSize leaves the position at the end, and after Truncate the position must be set
 * again.
 */
#include "file_io.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace pack_io {

bool Seek(FILE* file, int64_t offset) {
#ifdef _WIN32
  return _fseeki64(file, offset, SEEK_SET) == 0;
#else
  return fseeko(file, off_t(offset), SEEK_SET) == 0;
#endif
}

bool SeekEnd(FILE* file) {
#ifdef _WIN32
  return _fseeki64(file, 0, SEEK_END) == 0;
#else
  return fseeko(file, 0, SEEK_END) == 0;
#endif
}

bool Tell(FILE* file, int64_t& offset) {
#ifdef _WIN32
  offset = _ftelli64(file);
#else
  offset = int64_t(ftello(file));
#endif
  // ftello and _ftelli64 report failure as -1, so a negative offset is the only sign of failure.
  return offset >= 0;
}

bool FileSize(FILE* file, int64_t& size) { return SeekEnd(file) && Tell(file, size); }

bool SyncToDevice(FILE* file) {
  if (std::fflush(file) != 0) return false;
#ifdef _WIN32
  return _commit(_fileno(file)) == 0;
#else
  return fsync(fileno(file)) == 0;
#endif
}

bool Truncate(FILE* file, int64_t size) {
  std::fflush(file);  // a buffer that cannot be written goes on holding bytes past the cut; they stay dead
  // Resets the error and end-of-file flags the flush may have set, so a later ferror check sees
  // only what follows the cut.
  std::clearerr(file);
#ifdef _WIN32
  if (_chsize_s(_fileno(file), size) != 0) return false;
#else
  if (ftruncate(fileno(file), off_t(size)) != 0) return false;
#endif
  return SyncToDevice(file);
}

bool IsSameFile(FILE* file, const char* path) {
#ifdef _WIN32
  BY_HANDLE_FILE_INFORMATION open{}, named{};
  HANDLE openHandle = HANDLE(_get_osfhandle(_fileno(file)));
  if (openHandle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(openHandle, &open)) return false;
  // Access 0 asks only for metadata, the share flags let this open succeed beside the open stream,
  // and backup semantics let a directory path open too.
  HANDLE namedHandle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (namedHandle == INVALID_HANDLE_VALUE) return false;
  const bool got = GetFileInformationByHandle(namedHandle, &named);
  CloseHandle(namedHandle);
  return got && open.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
         open.nFileIndexHigh == named.nFileIndexHigh && open.nFileIndexLow == named.nFileIndexLow;
#else
  struct stat open {
  }, named{};
  if (fstat(fileno(file), &open) != 0 || stat(path, &named) != 0) return false;
  // Device and inode together identify a file; a path that cannot be stat'ed counts as a different
  // file.
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
#endif
}

}  // namespace pack_io
