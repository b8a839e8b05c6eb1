#pragma once
// What the patch server says during one edition update, in the order it must say it: the patch information,
// then the file list, then nothing more. A reply out of that order (a list before its information, a second
// information, a list after the last file) changes nothing, and no count from the server takes memory before
// the entries it announces have arrived.
#include <cstdint>
#include <string>
#include <vector>

namespace ks::edition {

struct ListedFile {
  std::string name;  // as the server listed it: folder parts separated by '\', maybe a "...!" prefix
  int32_t size = 0;
};

class PatchListRoad {
 public:
  enum class State { WaitingForInfo, WaitingForList, Downloading, Finished };
  enum class Step {
    Ignored,       // out of order: nothing changed
    Refused,       // server version 0
    Invalid,       // a count or size the road does not take: the update fails
    NothingToDo,   // file count 0: the install is current
    ListExpected,  // information stored, the list follows
    MoreEntries,   // list entries stored, more to come
    ListComplete,  // the last announced entry arrived: download now
  };
  static constexpr int32_t kMaxFiles = 100000;

  // A new road: every counter and the table start afresh.
  void Reset();

  Step OnInfo(int32_t serverVersion, int32_t fileCount);
  // One list packet's entries in order; entries beyond the announced count are ignored.
  Step OnList(const ListedFile* entries, int count);
  // The download ended (either way): the road takes no more replies.
  void Finish() { m_state = State::Finished; }

  State CurrentState() const { return m_state; }
  int32_t ServerVersion() const { return m_serverVersion; }
  int32_t FileCount() const { return m_fileCount; }
  int32_t FilesDone() const { return static_cast<int32_t>(m_files.size()); }
  int64_t TotalBytes() const { return m_totalBytes; }
  const std::vector<ListedFile>& Files() const { return m_files; }

 private:
  State m_state = State::WaitingForInfo;
  int32_t m_serverVersion = 0;
  int32_t m_fileCount = 0;
  int64_t m_totalBytes = 0;
  std::vector<ListedFile> m_files;
};

}  // namespace ks::edition
