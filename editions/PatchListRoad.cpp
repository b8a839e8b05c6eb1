/*
 * Carries out the order rules declared with the class. Each reply handler first checks the state
 * it expects and returns Ignored otherwise. Every refusal, failure or early end moves the road to
 * Finished, so later replies are ignored too.
 */
#include "PatchListRoad.h"

namespace ks::edition {

void PatchListRoad::Reset() { *this = PatchListRoad(); }

PatchListRoad::Step PatchListRoad::OnInfo(int32_t serverVersion, int32_t fileCount) {
  if (m_state != State::WaitingForInfo) return Step::Ignored;
  if (serverVersion == 0) {
    m_state = State::Finished;
    return Step::Refused;
  }
  if (fileCount < 0 || fileCount > kMaxFiles) {
    m_state = State::Finished;
    return Step::Invalid;
  }
  m_serverVersion = serverVersion;
  m_fileCount = fileCount;
  if (fileCount == 0) {
    m_state = State::Finished;
    return Step::NothingToDo;
  }
  m_state = State::WaitingForList;
  return Step::ListExpected;
}

PatchListRoad::Step PatchListRoad::OnList(const ListedFile* entries, int count) {
  if (m_state != State::WaitingForList) return Step::Ignored;
  // The loop stops at the announced count. With fileCount 3 and two packets of two entries each,
  // the second packet stores one entry and the call returns ListComplete.
  for (int i = 0; i < count && FilesDone() < m_fileCount; ++i) {
    if (entries[i].size < 0) {
      m_state = State::Finished;
      return Step::Invalid;
    }
    m_files.push_back(entries[i]);
    m_totalBytes += entries[i].size;
  }
  if (FilesDone() < m_fileCount) return Step::MoreEntries;
  m_state = State::Downloading;
  return Step::ListComplete;
}

}  // namespace ks::edition
