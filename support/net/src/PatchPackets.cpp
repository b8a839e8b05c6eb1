/*
 * Builds the packet-size tables used for framing, and builds and parses the fixed-layout patch
 * packets. Each Fill function marks every id as sizeless (-1) and then sizes only the reply ids
 * that its caller expects. PacketSize and PacketId let the stream cut packets. Replies are read
 * field by field through memcpy at offsetof positions, so packet bytes need no alignment. Text
 * fields end at their first zero byte or at a character cap.
 */
#include "net/PatchPackets.h"

#include <cstring>

// Static storage starts all zero, and PacketSize refuses a size of zero, so every id is
// unframeable until a Fill function runs.
int32_t g_PacketLength[net::kPacketIdCount];

namespace net {

namespace {

void FillWithoutSizes(int32_t* table) {
  for (int id = 0; id < kPacketIdCount; ++id)
    table[id] = -1;
}

// The text of a fixed field: up to its first zero byte, at most `maxChars` characters.
std::string FieldText(const uint8_t* field, size_t fieldBytes, size_t maxChars) {
  // A field with no zero byte yields exactly limit characters and reads nothing past the field.
  const size_t limit = fieldBytes < maxChars ? fieldBytes : maxChars;
  size_t length = 0;
  while (length < limit && field[length] != 0)
    ++length;
  return std::string(reinterpret_cast<const char*>(field), length);
}

// memcpy avoids an unaligned int32 read from raw packet bytes.
int32_t ReadInt32(const uint8_t* at) {
  int32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

void FillEditionPacketLengths(int32_t* table) {
  FillWithoutSizes(table);
  table[kPatchInfoId] = kPatchInfoReplyBytes;
  table[kPatchListId] = kPatchListReplyBytes;
}

void FillMainDialogPacketLengths(int32_t* table) {
  FillWithoutSizes(table);
  table[kPatchInfoWithCountryId] = kPatchInfoReplyWithSubAddressBytes;
  table[kPatchListId] = kPatchListReplyBytes;
}

int PacketSize(const int32_t* table, uint32_t id) {
  // An unsigned compare, so ids at or past kPacketIdCount, such as 600 in the tests, give -1.
  if (id >= static_cast<uint32_t>(kPacketIdCount)) return -1;
  const int32_t size = table[id];
  // The -1 and 0 entries fall outside the header-to-maximum range and give -1 too.
  return size >= kPacketHeaderBytes && size <= kMaxPacketBytes ? size : -1;
}

// Little-endian, whatever the host byte order.
uint16_t PacketId(const uint8_t* packet) { return static_cast<uint16_t>(packet[0] | (packet[1] << 8)); }

PatchInfoRequestWithCountry MakePatchInfoRequestWithCountry(int32_t installedVersion, const std::string& countryCode) {
  PatchInfoRequestWithCountry request{};
  request.header.id = kPatchInfoWithCountryId;
  request.header.size = sizeof request;
  request.installedVersion = installedVersion;
  // At most three bytes are copied. The rest stays zero from value-initialisation, and a code of
  // three or more characters gets no terminator.
  std::memcpy(request.countryCode, countryCode.data(), countryCode.size() < 3 ? countryCode.size() : 3);
  return request;
}

PatchInfoRequest MakePatchInfoRequest(int32_t installedVersion) {
  PatchInfoRequest request{};
  request.header.id = kPatchInfoId;
  request.header.size = sizeof request;
  request.installedVersion = installedVersion;
  return request;
}

bool ReadPatchInfoReply(const uint8_t* packet, int length, bool withSubAddress, PatchInfo& info) {
  // The sub-address form needs the longer reply; a shorter packet is refused with info untouched.
  const int needed = withSubAddress ? kPatchInfoReplyWithSubAddressBytes : kPatchInfoReplyBytes;
  if (packet == nullptr || length < needed) return false;
  info.serverVersion = ReadInt32(packet + offsetof(PatchInfoReply, serverVersion));
  info.downloadHost = FieldText(packet + offsetof(PatchInfoReply, downloadHost), 254, kHostTextChars);
  info.downloadPort = ReadInt32(packet + offsetof(PatchInfoReply, downloadPort));
  info.fileCount = ReadInt32(packet + offsetof(PatchInfoReply, fileCount));
  info.loginText = FieldText(packet + offsetof(PatchInfoReply, loginText), kLoginTextChars, kLoginTextChars);
  // Read from a fixed offset only in the sub-address form; otherwise the field is cleared.
  info.subAddress =
      withSubAddress ? FieldText(packet + kSubAddressOffset, kSubAddressBytes, kHostTextChars) : std::string();
  return true;
}

bool ReadPatchListReply(const uint8_t* packet, int length, PatchListEntry (&entries)[kPatchListEntries]) {
  if (packet == nullptr || length < kPatchListReplyBytes) return false;
  for (int i = 0; i < kPatchListEntries; ++i) {
    // Names are 80-byte fields and sizes are 4-byte integers laid end to end: entry i sits at i*80
    // and i*4 from its array start.
    entries[i].name = FieldText(packet + offsetof(PatchListReply, names) + i * 80, 80, kPatchNameChars);
    entries[i].size = ReadInt32(packet + offsetof(PatchListReply, sizes) + i * 4);
  }
  return true;
}

}  // namespace net
