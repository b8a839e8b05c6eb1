#pragma once
// The version check's request body and the reading of the version server's reply.
#include "PatchFile.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace update {

struct DownloadInfo {
  std::string host;
  bool secure = false;
  uint32_t port = 0;
  std::string subaddress;  // prefix of every download address
};

struct VersionReply {
  int32_t serverVersion = 0;
  std::vector<SPatchFile> patches;  // one per element of "patch"; malformed elements stay empty
  DownloadInfo download;
  int64_t totalBytes = 0;  // sum of the listed sizes
};

enum class ReplyStatus { Ok, Maintenance, Invalid };

// Limits of what a reply may carry; a reply beyond them is refused, never cut into a different meaning.
constexpr size_t kMaxReplyBytes = 4u << 20;
constexpr size_t kMaxNameChars = sizeof(SPatchFile::name) - 1;
constexpr size_t kMaxPathChars = sizeof(SPatchFile::path) - 1;
constexpr size_t kMaxSubaddressChars = 253;
constexpr size_t kMaxPatchCount = 100000;

// {"OS":"windows","ClientVer":14,"StoreVer":<installedVersion>}
std::string VersionRequestBody(int32_t installedVersion);

// Reads the reply text. Maintenance when "msg_code" is negative (nothing else is read); Invalid, with a
// reason in `error`, when the text is not a JSON object or a member is missing, of the wrong type or out of
// range; `reply` is filled only on Ok.
ReplyStatus ParseVersionReply(std::string_view text, VersionReply& reply, std::string& error);

}  // namespace update
