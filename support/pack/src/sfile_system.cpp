#include "pack/sfile_system.h"

#include "extent_set.h"
#include "file_io.h"
#include "pack/pack_codec.h"
#include "stored_stream.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace {

const char kSignature[12] = {'S', 'F', 'I', 'L', 'E', 'S', 'Y', 'S', 'T', 'E', 'M', '\0'};

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsDotName(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Names compare without regard to ASCII letter case, over at most the 255 characters a name can hold.
bool SameName(const char* a, const char* b) {
  for (int i = 0; i < kPackMaxName; ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    if (a[i] == '\0') return true;
  }
  return true;
}

// FNV-1a over the ASCII-lower-cased name, as far as names compare.
uint32_t NameHash(const char* name) {
  uint32_t hash = 2166136261u;
  for (int i = 0; i < kPackMaxName && name[i]; ++i)
    hash = (hash ^ uint8_t(LowerAscii(name[i]))) * 16777619u;
  return hash;
}

// A name that may be written as a new entry: not empty, not "." or "..", and (when asked) no separator.
bool IsWritableName(const std::string& name, bool refuseSeparators) {
  if (name.empty() || name == "." || name == "..") return false;
  return !refuseSeparators || name.find_first_of("/\\") == std::string::npos;
}

void PutInt32(uint8_t* at, int32_t value) {
  const uint32_t v = uint32_t(value);
  at[0] = uint8_t(v);
  at[1] = uint8_t(v >> 8);
  at[2] = uint8_t(v >> 16);
  at[3] = uint8_t(v >> 24);
}

int32_t GetInt32(const uint8_t* at) {
  return int32_t(uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24);
}

void EncodeEntry(const SFileEntry& entry, uint8_t out[kPackEntrySize]) {
  PutInt32(out, entry.type);
  std::memcpy(out + 4, entry.name, 256);
  PutInt32(out + 260, entry.storedSize);
  PutInt32(out + 264, entry.unpackedSize);
  PutInt32(out + 268, entry.firstEntry);
  PutInt32(out + 272, entry.next);
}

void DecodeEntry(const uint8_t in[kPackEntrySize], SFileEntry& entry) {
  entry.type = GetInt32(in);
  std::memcpy(entry.name, in + 4, 256);
  entry.storedSize = GetInt32(in + 260);
  entry.unpackedSize = GetInt32(in + 264);
  entry.firstEntry = GetInt32(in + 268);
  entry.next = GetInt32(in + 272);
}

SFileEntry MakeEntry(int32_t type, const char* name, int32_t stored, int32_t unpacked, int32_t first, int32_t next) {
  SFileEntry entry{};
  entry.type = type;
  SFileSystem::SetEntryName(entry.name, name);
  entry.storedSize = stored;
  entry.unpackedSize = unpacked;
  entry.firstEntry = first;
  entry.next = next;
  return entry;
}

// Makes room for one more item ahead of a write, growing by half the size at least: room for exactly
// one more would move the whole listing at every append.
template <typename Vector>
void RoomForOneMore(Vector& items) {
  if (items.size() == items.capacity()) items.reserve(items.size() + std::max<size_t>(items.size() / 2, 16));
}

// Stored bytes copied or read from disk per step: memory for a file does not grow with its size.
constexpr size_t kCopyChunk = 1 << 20;

// Appends at the stream's position, within the room the 2 GiB offset range leaves.
class FileSink final : public pack_io::ByteSink {
 public:
  FileSink(FILE* file, int64_t room) : m_file(file), m_room(room) {}
  bool Write(const uint8_t* bytes, size_t size) override {
    if (int64_t(size) > m_room - written || std::fwrite(bytes, 1, size, m_file) != size) return false;
    written += int64_t(size);
    return true;
  }
  int64_t written = 0;

 private:
  FILE* m_file;
  int64_t m_room;
};

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

// Applies one path component to a current path ("/" followed by "name/" per level). False when the
// result would not fit the buffer.
bool ApplyComponent(char path[kPackMaxPath], const std::string& component) {
  if (component == ".") return true;
  const size_t length = std::strlen(path);
  if (component == "..") {
    if (length <= 1) return true;
    size_t cut = length - 1;  // drop the trailing "/" and the name before it, keep the "/" before the name
    while (cut > 0 && path[cut - 1] != '/')
      --cut;
    path[cut] = '\0';
    return true;
  }
  if (length + component.size() + 1 >= size_t(kPackMaxPath)) return false;
  std::memcpy(path + length, component.data(), component.size());
  path[length + component.size()] = '/';
  path[length + component.size() + 1] = '\0';
  return true;
}

std::vector<std::string> SplitPath(const char* path) {
  std::vector<std::string> parts;
  std::string part;
  for (const char* c = path; *c; ++c) {
    if (IsSeparator(*c)) {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += *c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

}  // namespace

// ---- SFileHandle ---------------------------------------------------------------------------------

SFileHandle::SFileHandle() : entry{} {}

SFileHandle::~SFileHandle() = default;

void SFileHandle::Clear() {
  entry = SFileEntry{};
  ownOffset = 0;
  data.reset();
  dataSize = 0;
  readPos = 0;
}

bool SFileHandle::SetContent(const void* bytes, int size) {
  size = bytes ? std::max(size, 0) : 0;
  data.reset(new (std::nothrow) uint8_t[size_t(size) + 1]);
  dataSize = data ? size : 0;
  readPos = 0;
  if (dataSize > 0) std::memcpy(data.get(), bytes, size_t(size));
  return data != nullptr;
}

int SFileHandle::Read(void* dest, int count) {
  if (!data || !dest || count < 0 || readPos >= dataSize) return 0;
  const int n = std::min(count, dataSize - readPos);
  std::memcpy(dest, data.get() + readPos, size_t(n));
  readPos += n;
  return n;
}

// Collects bytes from the read position, one consumed per byte taken. Returns dest with the line, its
// "\n" (a "\r\n" stays whole) and a NUL. Null, with the bytes taken so far consumed, when the content
// ends before a "\n" (an unterminated last line is never returned), when maxLen bytes were taken
// without a "\n" (reading resumes inside that line), or when the "\n" is the only byte taken (a line
// made of a lone "\n"). dest receives at most maxLen + 1 bytes.
char* SFileHandle::ReadLine(char* dest, int maxLen) {
  if (!data || !dest || maxLen <= 0 || maxLen > kPackMaxLineLength) return nullptr;
  char line[kPackMaxLineLength + 1];
  int taken = 0;
  for (;;) {
    if (readPos >= dataSize || taken >= maxLen) return nullptr;
    const char c = char(data[readPos++]);
    line[taken++] = c;
    if (c == '\n') {
      if (taken == 1) return nullptr;
      line[taken] = '\0';
      std::memcpy(dest, line, size_t(taken) + 1);
      return dest;
    }
  }
}

int SFileHandle::Seek(int offset, int origin) {
  if (!data) return -1;
  int64_t base;
  switch (origin) {
    case 0:
      base = 0;
      break;
    case 1:
      base = readPos;
      break;
    case 2:
      base = dataSize;
      break;
    default:
      return -1;
  }
  const int64_t target = base + offset;
  if (target < 0 || target > dataSize) return -1;
  readPos = int32_t(target);
  return 0;
}

// ---- SFileSystem: paths and names ----------------------------------------------------------------

// Bounds [begin, end) of a path's last component, a trailing separator ignored.
static void LastComponent(const char* path, size_t& begin, size_t& end) {
  end = std::strlen(path);
  while (end > 0 && IsSeparator(path[end - 1]))
    --end;
  begin = end;
  while (begin > 0 && !IsSeparator(path[begin - 1]))
    --begin;
}

// An empty name, which names nothing, when the memory for the text cannot be had.
std::string SFileSystem::GetFileName(const char* path) try {
  if (!path) return {};
  size_t begin, end;
  LastComponent(path, begin, end);
  return std::string(path + begin, std::min(end - begin, size_t(kPackMaxName)));
} catch (...) {
  return {};
}

// Throws when the memory for the text cannot be had: an empty part would mean the current directory.
std::string SFileSystem::GetDirPart(const char* path) {
  if (!path) return {};
  size_t begin, end;
  LastComponent(path, begin, end);
  return std::string(path, begin);
}

void SFileSystem::SetEntryName(char name[256], const char* text) {
  std::memset(name, 0, 256);
  if (text) std::memcpy(name, text, std::min(std::strlen(text), size_t(kPackMaxName)));
}

// ---- SFileSystem: life cycle ---------------------------------------------------------------------

// Every public operation of SFileSystem catches what the containers it uses may throw (std::bad_alloc)
// and reports it as a failure; no exception leaves the pack library.

SFileSystem::SFileSystem() = default;

SFileSystem::~SFileSystem() { Close(); }

int SFileSystem::Create(const char* path) {
  if (!path) return 0;
  FILE* file = std::fopen(path, "w+b");
  if (!file) return 0;
  uint8_t bytes[kPackHeaderSize + kPackEntrySize];
  std::memcpy(bytes, kSignature, kPackHeaderSize);
  EncodeEntry(MakeEntry(kEntryDirectory, ".", 0, 0, kPackRootOffset, 0), bytes + kPackHeaderSize);
  const bool written = std::fwrite(bytes, 1, sizeof bytes, file) == sizeof bytes && pack_io::SyncToDevice(file);
  const bool closed = std::fclose(file) == 0;
  return written && closed;
}

int SFileSystem::Open(const char* path) {
  Close();
  if (!path) return 0;
  m_file = std::fopen(path, "r+b");
  if (!m_file) return 0;
  char header[kPackHeaderSize];
  int64_t size = 0;
  if (std::fread(header, 1, sizeof header, m_file) != sizeof header ||
      std::memcmp(header, kSignature, sizeof header) != 0 || !pack_io::FileSize(m_file, size)) {
    Close();
    return 0;
  }
  m_fileSize = size;
  m_chainStart = kPackRootOffset;
  // A pack whose root chain cannot be read is refused rather than left open without a listing.
  if (!ChangeDir("/")) {
    Close();
    return 0;
  }
  return 1;
}

void SFileSystem::Close() {
  if (m_file) std::fclose(m_file);
  m_file = nullptr;
  m_fileSize = 0;
  DropReadCache();
  m_chainStart = 0;
  m_listing.clear();
  m_nameHashes.clear();
  m_nameIndex.Drop();
  m_holdLinksBelow = 0;
  m_heldLinks.clear();  // never written: what they led to stays unreachable
  for (SFileHandle& slot : m_slots)
    slot.Clear();
  m_currentPath[0] = '\0';
  // The remembered directory belongs to the pack that was open: another pack (or the same one
  // reopened in its root) must not be taken to be in it.
  m_lastDir[0] = '\0';
}

// Flushes everything to the device and closes; false when either fails, since then not every byte
// written is known to be in the file.
bool SFileSystem::FinishAndClose() {
  if (!m_file) return false;
  const bool synced = pack_io::SyncToDevice(m_file);
  const bool closed = std::fclose(m_file) == 0;
  m_file = nullptr;
  Close();
  return synced && closed;
}

// ---- SFileSystem: reading the tree ---------------------------------------------------------------

bool SFileSystem::ReadAt(int64_t offset, void* dest, size_t size) {
  constexpr size_t kWindow = 64 * 1024;
  if (offset < 0 || offset > m_fileSize || int64_t(size) > m_fileSize - offset) return false;
  if (!m_cache) m_cache.reset(new (std::nothrow) uint8_t[kWindow]);
  if (size > kWindow / 4 || !m_cache) {
    DropReadCache();
    return pack_io::Seek(m_file, offset) && std::fread(dest, 1, size, m_file) == size;
  }
  if (offset < m_cacheStart || offset + int64_t(size) > m_cacheStart + int64_t(m_cacheLength)) {
    const size_t wanted = size_t(std::min<int64_t>(kWindow, m_fileSize - offset));
    m_cacheStart = offset;
    m_cacheLength = pack_io::Seek(m_file, offset) ? std::fread(m_cache.get(), 1, wanted, m_file) : 0;
    if (m_cacheLength < size) {
      DropReadCache();
      return false;
    }
  }
  std::memcpy(dest, m_cache.get() + (offset - m_cacheStart), size);
  return true;
}

// Reads one entry and checks what every entry must satisfy: it lies inside the file and outside the
// header, its name is terminated, and its next field is 0 or a place where an entry can lie. What a
// directory or a file needs beyond that is checked where it is used, so one damaged file does not
// hide the rest of its directory.
bool SFileSystem::ReadEntryAt(int64_t offset, SFileEntry& entry) {
  if (offset < kPackRootOffset || offset > m_fileSize - kPackEntrySize) return false;
  uint8_t bytes[kPackEntrySize];
  if (!ReadAt(offset, bytes, sizeof bytes)) return false;
  DecodeEntry(bytes, entry);
  if (!m_heldLinks.empty()) {
    const auto held = m_heldLinks.find(int32_t(offset));
    if (held != m_heldLinks.end()) entry.next = held->second;
  }
  if (std::memchr(entry.name, '\0', sizeof entry.name) == nullptr) return false;
  return entry.next == 0 || (entry.next >= kPackRootOffset && entry.next <= m_fileSize - kPackEntrySize);
}

// End of the bytes an entry occupies: the entry, and a file's stored bytes when they fit the file (a
// file whose stored size does not fit is damaged; it fails when opened, its entry still counts).
int64_t SFileSystem::EntryExtent(int64_t offset, const SFileEntry& entry) const {
  const int64_t end = offset + kPackEntrySize;
  if (entry.type == kEntryFile && entry.storedSize > 0 && entry.storedSize <= m_fileSize - end)
    return end + entry.storedSize;
  return end;
}

// The entries of one chain may not overlap: a chain that comes back to an entry, or whose entries
// lie over each other, is refused at the first such entry, so no chain yields more items than the
// file has room for.
bool SFileSystem::FindInChain(int32_t chainStart, const char* name, SFileEntry& found) {
  pack_io::ExtentSet taken;
  for (int32_t at = chainStart; at != 0; at = found.next) {
    if (!ReadEntryAt(at, found) || !taken.Claim(at, EntryExtent(at, found))) return false;
    if (SameName(found.name, name)) return true;
  }
  return false;
}

bool SFileSystem::ReadChain(int32_t chainStart, std::vector<std::unique_ptr<SFileHandle>>& items) {
  pack_io::ExtentSet taken;
  items.clear();
  if (chainStart == 0) return false;
  for (int32_t at = chainStart; at != 0;) {
    auto item = std::make_unique<SFileHandle>();
    if (!ReadEntryAt(at, item->entry) || !taken.Claim(at, EntryExtent(at, item->entry))) return false;
    item->ownOffset = at;
    at = item->entry.next;
    items.push_back(std::move(item));
  }
  return true;
}

// Makes the chain at chainStart the current directory, named by path; nothing changes on failure.
bool SFileSystem::EnterChain(int32_t chainStart, const char* path) {
  std::vector<std::unique_ptr<SFileHandle>> items;
  if (!ReadChain(chainStart, items)) return false;
  std::vector<uint32_t> hashes;
  hashes.reserve(items.size());
  for (const auto& item : items)
    hashes.push_back(NameHash(item->entry.name));
  m_listing = std::move(items);
  m_nameHashes = std::move(hashes);
  m_nameIndex.Drop();
  m_chainStart = chainStart;
  std::memmove(m_currentPath, path, std::strlen(path) + 1);
  return true;
}

int SFileSystem::ChangeDir(const char* path) try {
  if (!m_file) return 0;
  if (!path || !*path) return 1;
  if (std::strlen(path) >= size_t(kPackMaxPath)) return 0;
  DropReadCache();
  int32_t chain = m_chainStart;
  char newPath[kPackMaxPath];
  std::memcpy(newPath, m_currentPath, sizeof newPath);
  if (path[0] == '/') {
    chain = kPackRootOffset;
    std::strcpy(newPath, "/");
  }
  for (const std::string& component : SplitPath(path)) {
    SFileEntry found;
    const std::string name = component.substr(0, kPackMaxName);
    // Changing into a file fails: a file has no chain of its own.
    if (!FindInChain(chain, name.c_str(), found) || found.type != kEntryDirectory) return 0;
    if (!ApplyComponent(newPath, component)) return 0;
    chain = found.firstEntry;
  }
  return EnterChain(chain, newPath);
} catch (...) {
  return 0;
}

int SFileSystem::FindListingIndex(const char* name, bool filesOnly) const {
  if (!name) return -1;
  return m_nameIndex.Find(m_nameHashes, NameHash(name), [&](size_t i) {
    const SFileEntry& entry = m_listing[i]->entry;
    return SameName(entry.name, name) && (!filesOnly || entry.type == kEntryFile);
  });
}

int SFileSystem::FindEntry(const char* name) const { return m_file && FindListingIndex(name) >= 0; }

// Moves the current directory aside (no copy); RestoreDir puts it back. Only for callers that do not
// write to the pack in between, so the saved listing stays exact.
SFileSystem::DirState SFileSystem::SaveDir() {
  DirState state;
  state.listing = std::move(m_listing);
  state.nameHashes = std::move(m_nameHashes);
  state.nameIndex = std::move(m_nameIndex);
  m_listing.clear();
  m_nameHashes.clear();
  m_nameIndex.Drop();
  state.chainStart = m_chainStart;
  std::memcpy(state.path, m_currentPath, sizeof state.path);
  return state;
}

void SFileSystem::RestoreDir(DirState& state) {
  m_listing = std::move(state.listing);
  m_nameHashes = std::move(state.nameHashes);
  m_nameIndex = std::move(state.nameIndex);
  m_chainStart = state.chainStart;
  std::memcpy(m_currentPath, state.path, sizeof m_currentPath);
}

// ---- SFileSystem: writing ------------------------------------------------------------------------

// After a failed write: the stream starts clean for the next operation, and whatever reached the file
// is dead space that the known size must still cover.
void SFileSystem::ForgetFailedWrite() {
  std::clearerr(m_file);
  DropReadCache();
  int64_t now = 0;
  if (pack_io::SeekEnd(m_file) && pack_io::Tell(m_file, now)) m_fileSize = std::max(m_fileSize, now);
  std::clearerr(m_file);
}

bool SFileSystem::FlushAppended() {
  return m_flushBeforeLinks ? pack_io::SyncToDevice(m_file) : std::fflush(m_file) == 0;
}

// Appends at the end of the file and flushes it to the device, so the bytes are on disk before
// anything links to them. Refuses to pass the signed 32-bit offset range of the format.
bool SFileSystem::AppendBytes(const void* bytes, size_t size, int32_t& offset) {
  DropReadCache();
  int64_t end = 0;
  if (!pack_io::SeekEnd(m_file) || !pack_io::Tell(m_file, end)) return false;
  if (end < kPackRootOffset || end + int64_t(size) > INT32_MAX) return false;
  if (std::fwrite(bytes, 1, size, m_file) != size || !FlushAppended()) {
    ForgetFailedWrite();
    return false;
  }
  m_fileSize = std::max(m_fileSize, end + int64_t(size));
  offset = int32_t(end);
  return true;
}

// Writes a link. It is flushed to the system, not to the device: what it points at already is on the
// device, so a power cut loses at most this link and the pack reads as it did before it. While links
// are held, one into the part that was reachable before waits for WriteHeldLinks.
bool SFileSystem::WriteNextField(int32_t entryOffset, int32_t next) {
  DropReadCache();
  if (entryOffset < m_holdLinksBelow) {
    try {
      m_heldLinks[entryOffset] = next;
      return true;
    } catch (...) {
      return false;
    }
  }
  uint8_t bytes[4];
  PutInt32(bytes, next);
  if (pack_io::Seek(m_file, int64_t(entryOffset) + 272) &&
      std::fwrite(bytes, 1, sizeof bytes, m_file) == sizeof bytes && std::fflush(m_file) == 0)
    return true;
  ForgetFailedWrite();
  return false;
}

// Puts everything appended on the device, then writes the held links, each one write of its four
// bytes: a process killed among them leaves every link old or new, each leading to complete entries.
// The caller's FinishAndClose flushes the links themselves.
// `linked` tells whether any link was written when it fails.
bool SFileSystem::WriteHeldLinks(bool& linked) {
  linked = false;
  m_holdLinksBelow = 0;
  if (m_heldLinks.empty()) return true;  // nothing appended is reachable: nothing to flush ahead
  if (!pack_io::SyncToDevice(m_file)) {
    ForgetFailedWrite();
    return false;
  }
  linked = true;
  for (const auto& [at, next] : m_heldLinks)
    if (!WriteNextField(at, next)) return false;
  m_heldLinks.clear();
  return true;
}

// Appends a file entry whose stored bytes `produce` writes (it may also set the entry's unpacked size),
// flushes it to the device, and only then links it: behind listing item `index` as the new last item,
// or in place of item `index` (replace; the entry carries the replaced entry's next field). The name
// is reachable at every moment, with either its old or its new content.
template <typename Produce>
int SFileSystem::AppendFile(SFileEntry& entry, int index, bool replace, Produce produce) {
  if (index < 0 || size_t(index) >= m_listing.size() || (replace && index == 0)) return 0;
  // Everything the bookkeeping after the link needs is had first: once linked, nothing may fail.
  auto item = std::make_unique<SFileHandle>();
  RoomForOneMore(m_listing);
  RoomForOneMore(m_nameHashes);
  DropReadCache();
  int64_t end = 0;
  if (!pack_io::SeekEnd(m_file) || !pack_io::Tell(m_file, end) || end < kPackRootOffset ||
      end > INT32_MAX - kPackEntrySize)
    return 0;
  FileSink sink(m_file, INT32_MAX - kPackEntrySize - end);
  uint8_t header[kPackEntrySize];
  EncodeEntry(entry, header);  // the sizes are written again once the stored bytes are out
  const SFileEntry announced = entry;
  bool ok = std::fwrite(header, 1, sizeof header, m_file) == sizeof header && produce(sink, entry);
  if (ok) {
    entry.storedSize = int32_t(sink.written);
    // A copy knows its sizes ahead; coded content learns them only now.
    if (entry.storedSize != announced.storedSize || entry.unpackedSize != announced.unpackedSize) {
      EncodeEntry(entry, header);
      ok = pack_io::Seek(m_file, end) && std::fwrite(header, 1, sizeof header, m_file) == sizeof header;
    }
    ok = ok && FlushAppended();
  }
  SFileHandle& before = *m_listing[size_t(replace ? index - 1 : index)];
  if (!ok) {
    ForgetFailedWrite();
    return 0;
  }
  m_fileSize = std::max(m_fileSize, end + kPackEntrySize + sink.written);
  if (!WriteNextField(before.ownOffset, int32_t(end))) return 0;
  before.entry.next = int32_t(end);
  item->entry = entry;
  item->ownOffset = int32_t(end);
  const uint32_t hash = NameHash(entry.name);
  if (replace) {
    m_listing[size_t(index)] = std::move(item);
    if (m_nameHashes[size_t(index)] != hash) m_nameIndex.Drop();
    m_nameHashes[size_t(index)] = hash;
  } else {
    m_listing.push_back(std::move(item));
    m_nameHashes.push_back(hash);
    m_nameIndex.Added(hash, m_nameHashes.size() - 1);
  }
  return 1;
}

int SFileSystem::MakeDir(const char* name) try {
  if (!m_file || !name) return 0;
  const std::string cut = std::string(name).substr(0, kPackMaxName);
  // A name the listing holds ("." always, ".." below the root) is there already: nothing to write.
  if (FindListingIndex(cut.c_str()) >= 0) return 1;
  if (!IsWritableName(cut, true) || m_listing.empty()) return 0;
  auto item = std::make_unique<SFileHandle>();
  RoomForOneMore(m_listing);
  RoomForOneMore(m_nameHashes);
  int64_t end = 0;
  if (!pack_io::SeekEnd(m_file) || !pack_io::Tell(m_file, end) || end + 3 * int64_t(kPackEntrySize) > INT32_MAX)
    return 0;
  const int32_t dir = int32_t(end);
  const int32_t dot = dir + kPackEntrySize;
  uint8_t bytes[3 * kPackEntrySize];
  item->entry = MakeEntry(kEntryDirectory, cut.c_str(), 0, 0, dot, 0);
  item->ownOffset = dir;
  EncodeEntry(item->entry, bytes);
  EncodeEntry(MakeEntry(kEntryDirectory, ".", 0, 0, dot, dot + kPackEntrySize), bytes + kPackEntrySize);
  EncodeEntry(MakeEntry(kEntryDirectory, "..", 0, 0, m_chainStart, 0), bytes + 2 * kPackEntrySize);
  int32_t offset = 0;
  if (!AppendBytes(bytes, sizeof bytes, offset) || offset != dir) return 0;
  SFileHandle& last = *m_listing.back();
  if (!WriteNextField(last.ownOffset, dir)) return 0;
  last.entry.next = dir;
  // The listing now holds the chain as it is on disk, as a reread would give it.
  m_nameHashes.push_back(NameHash(item->entry.name));
  m_listing.push_back(std::move(item));
  m_nameIndex.Added(m_nameHashes.back(), m_nameHashes.size() - 1);
  return 1;
} catch (...) {
  return 0;
}

// Codes content from memory (data, length) or from an open disk file (source) into a new file of the
// current directory, writing the stored bytes as they come.
int SFileSystem::AddCoded(const char* path, const uint8_t* data, int length, FILE* source) {
  const std::string name = GetFileName(path);
  if (!IsWritableName(name, false) || FindListingIndex(name.c_str()) >= 0 || m_listing.empty()) return 0;
  pack_io::StoredStream stream;
  if (!stream.Begin()) return 0;
  SFileEntry entry = MakeEntry(kEntryFile, name.c_str(), 0, 0, 0, 0);
  return AppendFile(entry, int(m_listing.size()) - 1, false, [&](pack_io::ByteSink& sink, SFileEntry& coded) {
    if (!source) {
      coded.unpackedSize = length;
      return stream.Feed(data, size_t(length), true, sink);
    }
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kCopyChunk]);
    if (!buffer) return false;
    int64_t total = 0;
    for (bool last = false; !last;) {
      const size_t got = std::fread(buffer.get(), 1, kCopyChunk, source);
      if (std::ferror(source)) return false;
      total += int64_t(got);
      last = got < kCopyChunk;
      if (total > INT32_MAX || !stream.Feed(buffer.get(), got, last, sink)) return false;
    }
    coded.unpackedSize = int32_t(total);
    return true;
  });
}

int SFileSystem::AddFile(const char* path, const void* data, int length) try {
  if (!m_file) return 0;
  if (length <= 0) return 1;
  if (!data) return 0;
  return AddCoded(path, static_cast<const uint8_t*>(data), length, nullptr);
} catch (...) {
  return 0;
}

// The disk file is coded as it is read, so adding it takes a fixed amount of memory whatever its size.
int SFileSystem::AddDiskFile(const char* diskPath) try {
  if (!m_file || !diskPath) return 0;
  std::unique_ptr<FILE, FileCloser> source(std::fopen(diskPath, "rb"));
  if (!source) return 0;
  const int first = std::fgetc(source.get());
  if (first == EOF) return std::ferror(source.get()) ? 0 : 1;  // an empty file adds nothing
  if (std::ungetc(first, source.get()) == EOF) return 0;
  return AddCoded(diskPath, nullptr, 0, source.get());
} catch (...) {
  return 0;
}

int SFileSystem::AddRaw(const char* path, const void* stored, int storedSize, int unpackedSize) try {
  if (!m_file) return 0;
  if (storedSize <= 0) return 1;
  if (!stored || unpackedSize < 0) return 0;
  const std::string name = GetFileName(path);
  if (!IsWritableName(name, false) || FindListingIndex(name.c_str()) >= 0) return 0;
  SFileEntry entry = MakeEntry(kEntryFile, name.c_str(), storedSize, unpackedSize, 0, 0);
  return AppendFile(entry, int(m_listing.size()) - 1, false, [&](pack_io::ByteSink& sink, SFileEntry&) {
    return sink.Write(static_cast<const uint8_t*>(stored), size_t(storedSize));
  });
} catch (...) {
  return 0;
}

// Appends a copy of a file item of another pack, its stored bytes read there piece by piece. With
// replace, the entry of the same name in the current listing is replaced in place; else the name must
// be free.
int SFileSystem::CopyStoredFrom(SFileSystem& source, const SFileHandle& item, bool replace) {
  int64_t at = 0;
  if (!m_file || !source.StoredBytesAt(item, at)) return 0;
  const std::string name = GetFileName(item.entry.name);
  const int found = FindListingIndex(name.c_str());
  if (!IsWritableName(name, false) || (replace ? found <= 0 : found >= 0)) return 0;
  SFileEntry entry = MakeEntry(kEntryFile, name.c_str(), item.entry.storedSize, item.entry.unpackedSize, 0,
                               replace ? m_listing[size_t(found)]->entry.next : 0);
  const int index = replace ? found : int(m_listing.size()) - 1;
  return AppendFile(entry, index, replace, [&](pack_io::ByteSink& sink, SFileEntry&) {
    const int64_t size = item.entry.storedSize;
    const size_t chunk = size_t(std::min<int64_t>(size, kCopyChunk));
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[chunk]);
    if (!buffer) return false;
    for (int64_t done = 0; done < size;) {
      const size_t n = size_t(std::min<int64_t>(int64_t(chunk), size - done));
      if (source.StopAsked() || !source.ReadAt(at + done, buffer.get(), n) || !sink.Write(buffer.get(), n))
        return false;
      done += int64_t(n);
    }
    return true;
  });
}

int SFileSystem::Delete(const char* name) {
  if (!m_file || !name || IsDotName(name)) return 0;
  const int index = FindListingIndex(name);
  if (index < 0) return 1;
  if (index == 0)  // only a damaged chain can hold a removable first entry; nothing links to it
    return 0;
  SFileHandle& before = *m_listing[size_t(index) - 1];
  const int32_t next = m_listing[size_t(index)]->entry.next;
  if (!WriteNextField(before.ownOffset, next)) return 0;
  before.entry.next = next;
  m_listing.erase(m_listing.begin() + index);
  m_nameHashes.erase(m_nameHashes.begin() + index);
  m_nameIndex.Drop();
  return 1;
}

int SFileSystem::Rename(const char* oldName, const char* newName) try {
  if (!m_file || !oldName || !newName) return 0;
  if (FindListingIndex(newName) >= 0) return 0;
  const std::string cut = std::string(newName).substr(0, kPackMaxName);
  if (!IsWritableName(cut, true)) return 0;
  if (SameName(oldName, newName)) return 1;
  if (IsDotName(oldName)) return 0;
  const int index = FindListingIndex(oldName);
  if (index < 0) return 0;
  SFileHandle& item = *m_listing[size_t(index)];
  char name[256];
  SetEntryName(name, cut.c_str());
  DropReadCache();
  int64_t position = 0;
  if (!pack_io::Tell(m_file, position) || !pack_io::Seek(m_file, int64_t(item.ownOffset) + 4)) return 0;
  // One write of the whole name: a process that dies leaves the old name or the new one.
  const bool written = std::fwrite(name, 1, sizeof name, m_file) == sizeof name;
  const bool flushed = std::fflush(m_file) == 0;
  pack_io::Seek(m_file, position);
  if (!written || !flushed) {
    ForgetFailedWrite();
    return 0;
  }
  std::memcpy(item.entry.name, name, sizeof name);
  m_nameHashes[size_t(index)] = NameHash(name);
  m_nameIndex.Drop();
  return 1;
} catch (...) {
  return 0;
}

// ---- SFileSystem: open files ---------------------------------------------------------------------

SFileHandle* SFileSystem::FreeSlot() {
  for (SFileHandle& slot : m_slots)
    if (slot.entry.name[0] == '\0') return &slot;
  return nullptr;
}

// Checks a file item against its entry as this operation reads it: a file, with sizes that are not
// negative and stored bytes that lie inside the file. at = where the stored bytes begin.
bool SFileSystem::StoredBytesAt(const SFileHandle& item, int64_t& at) {
  SFileEntry entry;
  if (!ReadEntryAt(item.ownOffset, entry) || entry.type != kEntryFile || entry.storedSize != item.entry.storedSize ||
      entry.unpackedSize != item.entry.unpackedSize || entry.storedSize < 0 || entry.unpackedSize < 0 ||
      entry.storedSize > m_fileSize - item.ownOffset - kPackEntrySize)
    return false;
  at = int64_t(item.ownOffset) + kPackEntrySize;
  return true;
}

// The item's stored bytes in a new buffer of storedSize + 1 bytes, as they are on disk now: another
// pack object may have written the file since the listing was read.
bool SFileSystem::ReadStoredBytes(const SFileHandle& item, std::unique_ptr<uint8_t[]>& bytes) {
  DropReadCache();
  int64_t at = 0;
  if (!StoredBytesAt(item, at)) return false;
  const size_t size = size_t(item.entry.storedSize);
  bytes.reset(new (std::nothrow) uint8_t[size + 1]);
  return bytes && (size == 0 || ReadAt(at, bytes.get(), size));
}

// Opens the first file item of that name in the current listing into a free slot.
SFileHandle* SFileSystem::OpenListingFile(const char* name, bool raw) {
  const int index = FindListingIndex(name, true);
  const SFileHandle* item = index >= 0 ? m_listing[size_t(index)].get() : nullptr;
  SFileHandle* slot = item ? FreeSlot() : nullptr;
  if (!slot) return nullptr;
  std::unique_ptr<uint8_t[]> stored;
  if (!ReadStoredBytes(*item, stored)) return nullptr;
  const int32_t storedSize = item->entry.storedSize;
  std::unique_ptr<uint8_t[]> content;
  int32_t contentSize = 0;
  if (raw) {
    content = std::move(stored);
    contentSize = storedSize;
  } else {
    // A zlib stream expands at most about 1032 times: a larger recorded size cannot be honest, and is not
    // given the memory it asks for.
    const int64_t unpacked = item->entry.unpackedSize;
    if (unpacked > kPackMaxUnpackedSize || unpacked > int64_t(storedSize) * 1032 + 64) return nullptr;
    content.reset(new (std::nothrow) uint8_t[size_t(unpacked) + 1]);
    if (!content) return nullptr;
    unsigned long length = (unsigned long)unpacked;
    if (PackUncompress(content.get(), &length, stored.get(), (unsigned long)storedSize) != Z_OK ||
        int64_t(length) != unpacked)
      return nullptr;
    contentSize = int32_t(length);
  }
  slot->Clear();
  slot->entry.type = item->entry.type;
  std::memcpy(slot->entry.name, item->entry.name, sizeof slot->entry.name);
  slot->entry.storedSize = storedSize;
  slot->entry.unpackedSize = raw ? item->entry.unpackedSize : contentSize;
  slot->data = std::move(content);
  slot->dataSize = contentSize;
  return slot;
}

// A path's last component and its directory part; false when the path names nothing.
static bool SplitFilePath(const char* path, std::string& name, std::string& dir) {
  name = SFileSystem::GetFileName(path);
  dir = SFileSystem::GetDirPart(path);
  return !name.empty();
}

SFileHandle* SFileSystem::OpenEntry(const char* path, bool raw) {
  std::string name, dir;
  if (!m_file || !SplitFilePath(path, name, dir)) return nullptr;
  if (dir.empty()) return OpenListingFile(name.c_str(), raw);
  DirKeeper keep(*this);
  return ChangeDir(dir.c_str()) ? OpenListingFile(name.c_str(), raw) : nullptr;
}

SFileHandle* SFileSystem::OpenFile(const char* path) try { return OpenEntry(path, false); } catch (...) {
  return nullptr;
}

SFileHandle* SFileSystem::OpenRaw(const char* path) try { return OpenEntry(path, true); } catch (...) {
  return nullptr;
}

SFileHandle* SFileSystem::OpenFileKeepDir(const char* path) try {
  std::string name, dir;
  if (!m_file || !SplitFilePath(path, name, dir)) return nullptr;
  if (dir != m_lastDir) {
    if (dir.size() >= size_t(kPackMaxPath) || !ChangeDir(dir.empty() ? "/" : dir.c_str())) return nullptr;
    std::memcpy(m_lastDir, dir.c_str(), dir.size() + 1);
  }
  return OpenListingFile(name.c_str(), false);
} catch (...) {
  return nullptr;
}

void SFileSystem::CloseFile(SFileHandle* slot) {
  if (!m_file) return;
  for (SFileHandle& own : m_slots)
    if (&own == slot) own.Clear();
}
