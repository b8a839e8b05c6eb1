// Packet layouts byte by byte, the size tables, and the readers of hostile replies.
#include "net/PatchPackets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Copies an object's raw bytes, so a packed struct can be compared byte for byte with an expected
// vector.
std::vector<uint8_t> Bytes(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(p, p + size);
}

// Stores the int32 in host byte order at the offset; the expectations in these tests read it as
// little-endian.
void PutInt32(std::vector<uint8_t>& packet, size_t offset, int32_t value) {
  std::memcpy(packet.data() + offset, &value, 4);
}

TEST(PacketLayout, RequestsAreLittleEndianWithZeroedReservedBytes) {
  const PatchInfoRequestWithCountry request = net::MakePatchInfoRequestWithCountry(0x01020304, "KRX-long");
  // The header holds id 85 and length 20 as little-endian 16-bit values, then eight zero bytes.
  // The edition 0x01020304 follows as 4, 3, 2, 1. The country field keeps four bytes, so
  // "KRX-long" is cut to three letters and a zero.
  const std::vector<uint8_t> expected = {85, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 3, 2, 1, 'K', 'R', 'X', 0};
  EXPECT_EQ(Bytes(&request, sizeof request), expected);

  const PatchInfoRequestWithCountry shortCode = net::MakePatchInfoRequestWithCountry(7, "US");
  // A two-letter code is padded with zeros to fill the four bytes.
  EXPECT_EQ(std::string(shortCode.countryCode, 4), std::string("US\0\0", 4));

  const PatchInfoRequest edition = net::MakePatchInfoRequest(-2);
  // -2 is stored in two's complement as FE FF FF FF, after a 12-byte header with id 95 and length
  // 16.
  const std::vector<uint8_t> editionBytes = {95, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(Bytes(&edition, sizeof edition), editionBytes);
}

TEST(PacketLayout, SizeTables) {
  int32_t table[net::kPacketIdCount];
  net::FillEditionPacketLengths(table);
  // The edition table knows replies 95 and 96 but not 85. The main dialog table filled below knows
  // 85 and 96 but not 95, so each fill replaces the earlier entries.
  EXPECT_EQ(net::PacketSize(table, 95), 332);
  EXPECT_EQ(net::PacketSize(table, 96), 432);
  EXPECT_EQ(net::PacketSize(table, 85), -1);
  net::FillMainDialogPacketLengths(table);
  EXPECT_EQ(net::PacketSize(table, 85), 583);
  EXPECT_EQ(net::PacketSize(table, 96), 432);
  EXPECT_EQ(net::PacketSize(table, 95), -1);
  // Ids far past the table, up to the largest 16-bit value, report no size.
  EXPECT_EQ(net::PacketSize(table, 512), -1);
  EXPECT_EQ(net::PacketSize(table, 0xFFFF), -1);
  // Entries no packet can have count as no size: a table nobody filled, less than a header, more than a slot.
  for (int32_t bad : {0, 1, 11, 4097, -7}) {
    table[3] = bad;
    EXPECT_EQ(net::PacketSize(table, 3), -1) << bad;
  }
  // 12, a bare header, and 4096 are the bounds that still count as sizes.
  table[3] = 12;
  EXPECT_EQ(net::PacketSize(table, 3), 12);
  table[3] = 4096;
  EXPECT_EQ(net::PacketSize(table, 3), 4096);
}

TEST(PacketLayout, PatchInfoReplyFieldsAtTheirOffsets) {
  // A zeroed 583-byte reply 85 with each field at its offset: version at 12, host text from 16,
  // port at 296, file count at 300, login text from 304 and sub-address from 329.
  std::vector<uint8_t> packet(583, 0);
  packet[0] = 85;
  PutInt32(packet, 12, 31);
  std::memcpy(packet.data() + 16, "patch.example", 13);
  PutInt32(packet, 296, 8080);
  PutInt32(packet, 300, 7);
  std::memcpy(packet.data() + 304, "code", 4);
  std::memcpy(packet.data() + 329, "/files/", 7);
  net::PatchInfo info;
  ASSERT_TRUE(net::ReadPatchInfoReply(packet.data(), 583, true, info));
  EXPECT_EQ(info.serverVersion, 31);
  EXPECT_EQ(info.downloadHost, "patch.example");
  EXPECT_EQ(info.downloadPort, 8080);
  EXPECT_EQ(info.fileCount, 7);
  EXPECT_EQ(info.loginText, "code");
  EXPECT_EQ(info.subAddress, "/files/");

  // Reply 95 ends at 332: its last bytes are not a sub-address.
  ASSERT_TRUE(net::ReadPatchInfoReply(packet.data(), 332, false, info));
  // Reading the short form leaves subAddress empty, even though bytes from 329 on hold text.
  EXPECT_EQ(info.subAddress, "");
  // A length one byte below the form's size (582 or 331) is refused, and so is a null buffer.
  EXPECT_FALSE(net::ReadPatchInfoReply(packet.data(), 582, true, info));
  EXPECT_FALSE(net::ReadPatchInfoReply(packet.data(), 331, false, info));
  EXPECT_FALSE(net::ReadPatchInfoReply(nullptr, 583, true, info));
}

TEST(PacketLayout, UnterminatedTextsAreCutToTheirFields) {
  std::vector<uint8_t> packet(583, 'A');  // no zero byte anywhere
  net::PatchInfo info;
  // With no terminator, each text stops at its field width less one: 253 characters for the host
  // and the sub-address, 25 for the login text. The header bytes are 'A' too, yet the read
  // succeeds.
  ASSERT_TRUE(net::ReadPatchInfoReply(packet.data(), 583, true, info));
  EXPECT_EQ(info.downloadHost, std::string(253, 'A'));
  EXPECT_EQ(info.loginText, std::string(25, 'A'));
  EXPECT_EQ(info.subAddress, std::string(253, 'A'));

  // A 432-byte list reply holds five 80-byte names from offset 12, ending at 412, then five int32
  // sizes up to 432. Unterminated names keep 79 characters.
  std::vector<uint8_t> list(432, 'B');
  net::PatchListEntry entries[5];
  ASSERT_TRUE(net::ReadPatchListReply(list.data(), 432, entries));
  for (const auto& entry : entries)
    EXPECT_EQ(entry.name, std::string(79, 'B'));
  EXPECT_FALSE(net::ReadPatchListReply(list.data(), 431, entries));
}

TEST(PacketLayout, PatchListEntries) {
  std::vector<uint8_t> packet(432, 0);
  packet[0] = 96;
  // Entry i's name goes at 12 + 80*i and its size at 412 + 4*i; for entry 4 these are 332 and 428.
  for (int i = 0; i < 5; ++i) {
    const std::string name = "Binaries\\file" + std::to_string(i) + ".dll";
    std::memcpy(packet.data() + 12 + 80 * i, name.data(), name.size());
    PutInt32(packet, 412 + 4 * i, 1000 + i);
  }
  net::PatchListEntry entries[5];
  ASSERT_TRUE(net::ReadPatchListReply(packet.data(), 432, entries));
  EXPECT_EQ(entries[0].name, "Binaries\\file0.dll");
  EXPECT_EQ(entries[4].name, "Binaries\\file4.dll");
  EXPECT_EQ(entries[4].size, 1004);
}

}  // namespace
