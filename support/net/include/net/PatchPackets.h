#pragma once
// Packets of the login and patch server: the 12-byte header, the patch information request and replies,
// the patch list, and the table of received packet sizes by which the client frames the stream.
// All integers are little-endian; texts are 8-bit and end at the first zero byte within their field.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

static_assert(std::endian::native == std::endian::little, "packets are laid out for a little-endian machine");

#pragma pack(push, 1)

struct SPacketHeader {
  uint16_t id;
  uint16_t size;      // whole packet, header included; set by the sender, not read by the receiver
  uint32_t sequence;  // stamped by the client when the packet is queued
  uint32_t reserved;  // zero
};
static_assert(sizeof(SPacketHeader) == 12);
static_assert(offsetof(SPacketHeader, size) == 2 && offsetof(SPacketHeader, sequence) == 4 &&
              offsetof(SPacketHeader, reserved) == 8);

// Patch information request of the edition windows, id 95.
struct PatchInfoRequest {
  SPacketHeader header;
  int32_t installedVersion;
};
static_assert(sizeof(PatchInfoRequest) == 16 && offsetof(PatchInfoRequest, installedVersion) == 12);

// Patch information request in the main dialog's layout, id 85: the version and the configured country code.
struct PatchInfoRequestWithCountry {
  SPacketHeader header;
  int32_t installedVersion;
  char countryCode[4];  // at most 3 characters and a zero byte
};
static_assert(sizeof(PatchInfoRequestWithCountry) == 20 && offsetof(PatchInfoRequestWithCountry, countryCode) == 16);

// Patch information reply, id 95 (332 bytes). Reply 85 has the same fields and a 254-byte sub-address text at
// byte 329, over the last 3 bytes of this record (583 bytes in all).
struct PatchInfoReply {
  SPacketHeader header;
  int32_t serverVersion;  // 0 = the server refuses; nothing else is read
  char downloadHost[254];
  char unused1[26];
  int32_t downloadPort;
  int32_t fileCount;  // files announced by the patch list packets that follow; 0 = nothing to download
  char loginText[25];
  char unused2[3];
};
static_assert(sizeof(PatchInfoReply) == 332);
static_assert(offsetof(PatchInfoReply, serverVersion) == 12 && offsetof(PatchInfoReply, downloadHost) == 16 &&
              offsetof(PatchInfoReply, downloadPort) == 296 && offsetof(PatchInfoReply, fileCount) == 300 &&
              offsetof(PatchInfoReply, loginText) == 304);

// Patch list reply, id 96: five files per packet.
struct PatchListReply {
  SPacketHeader header;
  char names[5][80];
  int32_t sizes[5];
};
static_assert(sizeof(PatchListReply) == 432 && offsetof(PatchListReply, names) == 12 &&
              offsetof(PatchListReply, sizes) == 412);

#pragma pack(pop)

namespace net {

constexpr uint16_t kPatchInfoWithCountryId = 85;
constexpr uint16_t kPatchInfoId = 95;
constexpr uint16_t kPatchListId = 96;

constexpr int kPacketHeaderBytes = 12;
constexpr int kMaxPacketBytes = 4096;
constexpr int kPacketIdCount = 512;

constexpr int kPatchInfoReplyBytes = 332;
constexpr int kSubAddressOffset = 329;
constexpr int kSubAddressBytes = 254;
constexpr int kPatchInfoReplyWithSubAddressBytes = kSubAddressOffset + kSubAddressBytes;  // 583
constexpr int kPatchListReplyBytes = 432;
constexpr int kPatchListEntries = 5;
constexpr size_t kLoginTextChars = 25;
constexpr size_t kPatchNameChars = 79;
// Texts of 254-byte fields are kept to 253 characters, so that they also fit a 254-byte buffer whole.
constexpr size_t kHostTextChars = 253;

}  // namespace net

// Size of a received packet by id; -1 (or 0, as in a table nobody filled) = the id has no size.
extern int32_t g_PacketLength[net::kPacketIdCount];

namespace net {

// The table of the edition windows: every id without a size, then 95 and 96.
void FillEditionPacketLengths(int32_t* table);
// The table of the main dialog: every id without a size, then 85 (with its sub-address text) and 96.
void FillMainDialogPacketLengths(int32_t* table);
// The size of `id` in `table`, or -1 when it has none: ids of 512 or more, and entries outside 12 to 4096
// (a packet is at least its header and at most one slot).
int PacketSize(const int32_t* table, uint32_t id);

// The packet id at the front of `packet` (at least 2 bytes).
uint16_t PacketId(const uint8_t* packet);

// Request 85 with the version and at most 3 characters of `countryCode`; every other byte zero.
PatchInfoRequestWithCountry MakePatchInfoRequestWithCountry(int32_t installedVersion, const std::string& countryCode);
// Request 95 with the version; every other byte zero.
PatchInfoRequest MakePatchInfoRequest(int32_t installedVersion);

// What a patch information reply carries, its texts cut at their first zero byte within their field.
struct PatchInfo {
  int32_t serverVersion = 0;
  std::string downloadHost;  // at most 253 characters
  int32_t downloadPort = 0;
  int32_t fileCount = 0;
  std::string loginText;   // at most 25 characters
  std::string subAddress;  // reply 85 only; at most 253 characters
};
// Reads reply 95 (withSubAddress false, at least 332 bytes) or 85 (true, at least 583 bytes); false when
// the packet is shorter.
bool ReadPatchInfoReply(const uint8_t* packet, int length, bool withSubAddress, PatchInfo& info);

struct PatchListEntry {
  std::string name;  // at most 79 characters
  int32_t size = 0;
};
// Reads the five entries of a patch list reply; false when the packet is shorter than 432 bytes.
bool ReadPatchListReply(const uint8_t* packet, int length, PatchListEntry (&entries)[kPatchListEntries]);

}  // namespace net
