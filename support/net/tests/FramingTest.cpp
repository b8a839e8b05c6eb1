// The stream of one connection against a scripted socket: framing by id, the rings, partial sends.
#include "net/PacketStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A socket that hands out scripted reads and takes writes up to a budget per call.
class FakeSocket : public net::ByteSocket {
 public:
  std::deque<Bytes> reads;  // each entry is what one read may give at most
  bool closedAfterReads = false;
  std::vector<int> rooms;  // what each read asked for
  Bytes written;
  // Each write takes min(length, writeBudget); the default budget takes whole packets.
  int writeBudget = 1 << 30;
  // While set, every write would block and nothing is taken.
  bool writesBlocked = false;
  int packetsSent = 0;

  int Read(uint8_t* buffer, int room) override {
    rooms.push_back(room);
    // With the script used up, the peer either closes (0) or has nothing yet.
    if (reads.empty()) return closedAfterReads ? 0 : kWouldBlock;
    Bytes& chunk = reads.front();
    // A chunk larger than room is split, and its rest stays at the front for the next read.
    const int n = std::min<int>(room, static_cast<int>(chunk.size()));
    std::memcpy(buffer, chunk.data(), static_cast<size_t>(n));
    chunk.erase(chunk.begin(), chunk.begin() + n);
    if (chunk.empty()) reads.pop_front();
    return n;
  }
  int Write(const uint8_t* data, int length) override {
    if (writesBlocked) return kWouldBlock;
    const int n = std::min(length, writeBudget);
    written.insert(written.end(), data, data + n);
    return n;
  }
  void OnPacketSent(int) override { ++packetsSent; }
};

// A packet of `size` bytes with id `id`, filled with a pattern that tells packets apart.
Bytes Packet(uint16_t id, int size, uint8_t mark) {
  // Bytes follow mark + i*7 modulo 256, so packets with different marks differ.
  Bytes packet(static_cast<size_t>(size));
  for (int i = 0; i < size; ++i)
    packet[i] = static_cast<uint8_t>(mark + i * 7);
  // The id goes over the first two bytes little-endian, as PacketId reads it.
  packet[0] = static_cast<uint8_t>(id);
  packet[1] = static_cast<uint8_t>(id >> 8);
  return packet;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes Slice(const Bytes& bytes, size_t from, size_t count) {
  return Bytes(bytes.begin() + from, bytes.begin() + from + count);
}

// Pops until empty, so packets come back oldest first and the ring is left empty.
std::vector<Bytes> Drain(net::PacketRing& ring) {
  std::vector<Bytes> packets;
  auto slot = std::make_unique<SPacketSlot>();
  while (ring.Pop(*slot))
    packets.emplace_back(slot->data, slot->data + slot->length);
  return packets;
}

class FramingTest : public ::testing::Test {
 protected:
  // With this table, ids 95 and 96 frame at 332 and 432 bytes in every case below, and ids such as
  // 7 have no size.
  void SetUp() override { net::FillEditionPacketLengths(table); }
  int32_t table[net::kPacketIdCount];
  std::unique_ptr<net::PacketRing> received = std::make_unique<net::PacketRing>();
  std::unique_ptr<net::PacketStream> stream = std::make_unique<net::PacketStream>(table);
};

TEST_F(FramingTest, StreamsCutIntoPackets) {
  const Bytes info = Packet(95, 332, 1);
  const Bytes list = Packet(96, 432, 2);
  const Bytes unknown = Packet(7, 40, 3);
  struct Case {
    const char* name;
    std::vector<Bytes> reads;
    std::vector<Bytes> delivered;
    net::StreamState state;
    int held;
  };
  // For "partial packet kept", 332+200 bytes arrive: the 332-byte packet is delivered and 200
  // bytes wait for the rest of the 432-byte one.
  const Case cases[] = {
      {"two packets in one read", {Join({info, list})}, {info, list}, net::StreamState::Open, 0},
      {"one packet over two reads", {Slice(info, 0, 100), Slice(info, 100, 232)}, {info}, net::StreamState::Open, 0},
      {"header over two reads", {Slice(list, 0, 5), Slice(list, 5, 427)}, {list}, net::StreamState::Open, 0},
      {"partial packet kept", {Join({info, Slice(list, 0, 200)})}, {info}, net::StreamState::Open, 200},
      {"11 bytes after a packet wait", {Join({info, Slice(info, 0, 11)})}, {info}, net::StreamState::Open, 11},
      {"leading id without a size", {unknown}, {}, net::StreamState::Unframeable, 40},
      {"id without a size after a packet", {Join({info, unknown, list})}, {info}, net::StreamState::Unframeable, 472},
      {"id past the table", {Packet(600, 332, 4)}, {}, net::StreamState::Unframeable, 332},
  };
  // Each case reuses the ring, but Drain empties it, so delivered packets never carry over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocket socket;
    socket.reads.assign(c.reads.begin(), c.reads.end());
    // Reset drops m_fill, discarding whatever the previous case left held.
    stream->Reset();
    EXPECT_EQ(stream->ReceiveAvailable(socket, *received), c.state);
    EXPECT_EQ(Drain(*received), c.delivered);
    EXPECT_EQ(stream->Held(), c.held);
  }
}

TEST_F(FramingTest, PeerCloseAndTableNobodyFilled) {
  FakeSocket socket;
  socket.reads.push_back(Packet(95, 332, 1));
  // After the one scripted read the next read returns 0. The packet is framed first, then
  // PeerClosed is reported.
  socket.closedAfterReads = true;
  EXPECT_EQ(stream->ReceiveAvailable(socket, *received), net::StreamState::PeerClosed);
  EXPECT_EQ(received->Count(), 1);

  // Every size in this table is zero, which PacketSize refuses, so id 0 cannot frame and the count
  // stays at 1.
  int32_t empty[net::kPacketIdCount] = {};
  net::PacketStream unfilled(empty);
  FakeSocket again;
  again.reads.push_back(Packet(0, 64, 9));
  EXPECT_EQ(unfilled.ReceiveAvailable(again, *received), net::StreamState::Unframeable);
  EXPECT_EQ(received->Count(), 1);
}

TEST_F(FramingTest, LongStreamNeverAsksForMoreThanTheRoomLeft) {
  // 40 packets of 432 bytes arriving as 4096-byte reads: packets cross every read boundary.
  Bytes all;
  std::vector<Bytes> expected;
  for (int i = 0; i < 40; ++i) {
    // Even i gives id 95 at 332 bytes and odd i gives id 96 at 432, for 20*332+20*432=15280 bytes,
    // which cross read boundaries repeatedly.
    expected.push_back(Packet(i % 2 ? 96 : 95, i % 2 ? 432 : 332, static_cast<uint8_t>(i)));
    all.insert(all.end(), expected.back().begin(), expected.back().end());
  }
  FakeSocket socket;
  socket.reads.push_back(all);
  EXPECT_EQ(stream->ReceiveAvailable(socket, *received), net::StreamState::Open);
  EXPECT_EQ(Drain(*received), expected);
  // Whatever tail framing kept, no read request exceeds 4096 bytes.
  for (int room : socket.rooms)
    EXPECT_LE(room, 4096);
  EXPECT_EQ(stream->Held(), 0);
}

TEST_F(FramingTest, FullRingDropsTheNewestAndKeepsTheOldestFirst) {
  // Fills every slot, so the next Push inside SplitPackets fails.
  for (int i = 0; i < net::PacketRing::kSlots; ++i) {
    const Bytes packet = Packet(95, 332, static_cast<uint8_t>(i));
    ASSERT_TRUE(received->Push(packet.data(), 332));
  }
  FakeSocket socket;
  socket.reads.push_back(Packet(96, 432, 0xEE));
  // The 432-byte packet is dropped by the full ring, yet the stream stays Open.
  EXPECT_EQ(stream->ReceiveAvailable(socket, *received), net::StreamState::Open);
  EXPECT_EQ(received->Count(), net::PacketRing::kSlots);
  const std::vector<Bytes> all = Drain(*received);
  // The oldest packet stays first and the last is mark kSlots-1, so the 0xEE packet never entered.
  EXPECT_EQ(all.front(), Packet(95, 332, 0));
  EXPECT_EQ(all.back(), Packet(95, 332, static_cast<uint8_t>(net::PacketRing::kSlots - 1)));
  // Room again after the window took them.
  const Bytes again = Packet(96, 432, 1);
  EXPECT_TRUE(received->Push(again.data(), 432));
}

TEST_F(FramingTest, RingRefusesLengthsNoSlotHolds) {
  Bytes big(4097, 1);
  EXPECT_FALSE(received->Push(big.data(), 4097));
  // A zero length is refused by the length < 1 check.
  EXPECT_FALSE(received->Push(big.data(), 0));
  EXPECT_FALSE(received->Push(nullptr, 12));
  uint32_t sequence = 5;
  // 11 bytes is shorter than a header, so PushSequenced refuses it.
  EXPECT_FALSE(received->PushSequenced(big.data(), 11, sequence));
  EXPECT_FALSE(received->PushSequenced(big.data(), 4097, sequence));
  // A refused push leaves the counter untouched.
  EXPECT_EQ(sequence, 5u);
  EXPECT_EQ(received->Count(), 0);
  // Exactly 4096 bytes is accepted, the largest length the ring takes.
  EXPECT_TRUE(received->Push(big.data(), 4096));
}

TEST_F(FramingTest, SequencedPacketsAndPartialSends) {
  auto toSend = std::make_unique<net::PacketRing>();
  uint32_t sequence = 0;
  Bytes first = Packet(85, 20, 1);
  Bytes second = Packet(85, 20, 2);
  ASSERT_TRUE(toSend->PushSequenced(first.data(), 20, sequence));
  ASSERT_TRUE(toSend->PushSequenced(second.data(), 20, sequence));
  EXPECT_EQ(sequence, 2u);
  // The caller's packets carry their numbers too.
  EXPECT_EQ(Bytes(first.begin() + 4, first.begin() + 8), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(Bytes(second.begin() + 4, second.begin() + 8), (Bytes{1, 0, 0, 0}));

  FakeSocket socket;
  // At 7 bytes per call, each 20-byte packet goes out as 7, 7 and 6.
  socket.writeBudget = 7;  // the socket takes 7 bytes per call
  socket.writesBlocked = true;
  // SendQueued pops the first packet, writes nothing and returns Open, keeping that packet held
  // for the next call.
  EXPECT_EQ(stream->SendQueued(socket, *toSend), net::StreamState::Open);
  EXPECT_TRUE(socket.written.empty());
  socket.writesBlocked = false;
  // The held packet goes out first, then the queued one, over six writes, and each completion
  // counts once.
  EXPECT_EQ(stream->SendQueued(socket, *toSend), net::StreamState::Open);
  EXPECT_EQ(socket.written, Join({first, second}));
  EXPECT_EQ(socket.packetsSent, 2);
}

// A peer that never stops sending: the socket always has bytes until the reader asks to stop.
class EndlessSocket : public net::ByteSocket {
 public:
  int reads = 0;
  int stopAfter = 3;
  // Each read hands out the first room bytes of a fresh 332-byte packet, so every read frames one
  // packet.
  int Read(uint8_t* buffer, int room) override {
    // Past 1000 reads this acts as a peer close, so a reader that ignores the stop request still
    // ends.
    if (++reads > 1000) return 0;  // a reader that ignores the stop request ends here, as if the peer closed
    const Bytes packet = Packet(95, 332, static_cast<uint8_t>(reads));
    const int n = std::min<int>(room, static_cast<int>(packet.size()));
    std::memcpy(buffer, packet.data(), static_cast<size_t>(n));
    return n;
  }
  int Write(const uint8_t*, int length) override { return length; }
  // True after the third read, so the check before a fourth read returns Open.
  bool StopRequested() const override { return reads >= stopAfter; }
};

TEST_F(FramingTest, AStopRequestEndsReadingWhileThePeerKeepsSending) {
  EndlessSocket socket;
  EXPECT_EQ(stream->ReceiveAvailable(socket, *received), net::StreamState::Open);
  EXPECT_EQ(socket.reads, 3);
  EXPECT_EQ(Drain(*received).size(), 3u);
}

TEST_F(FramingTest, FailedSendEndsTheStream) {
  class Refusing : public FakeSocket {
    // A kFailed write makes SendQueued report Failed after it has popped the packet.
    int Write(const uint8_t*, int) override { return kFailed; }
  } socket;
  auto toSend = std::make_unique<net::PacketRing>();
  Bytes packet = Packet(85, 20, 1);
  ASSERT_TRUE(toSend->Push(packet.data(), 20));
  EXPECT_EQ(stream->SendQueued(socket, *toSend), net::StreamState::Failed);
}

TEST(PacketRing, OneProducerOneConsumerKeepEveryPacketInOrder) {
  auto ring = std::make_unique<net::PacketRing>();
  constexpr uint32_t kPackets = 20000;
  std::thread producer([&] {
    for (uint32_t i = 0; i < kPackets;) {
      // The index sits at bytes 12 to 15, and lengths cycle from 12 to 16 with i % 5, so only
      // length 16 carries the index.
      uint8_t packet[16] = {};
      std::memcpy(packet + 12, &i, 4);
      // A full ring refuses the push; the producer yields and retries the same i.
      if (ring->Push(packet, 12 + static_cast<int>(i % 5)))
        ++i;
      else
        std::this_thread::yield();
    }
  });
  auto slot = std::make_unique<SPacketSlot>();
  uint32_t next = 0;
  int wrong = 0;
  while (next < kPackets) {
    if (!ring->Pop(*slot)) {
      std::this_thread::yield();
      continue;
    }
    uint32_t value = next;
    if (slot->length == 16) std::memcpy(&value, slot->data + 12, 4);
    // Length and index together check that each packet arrives once and in push order.
    if (slot->length != 12 + static_cast<int>(next % 5) || value != next) ++wrong;
    ++next;
  }
  producer.join();
  EXPECT_EQ(wrong, 0);
  // Every pushed packet was popped, so nothing remains.
  EXPECT_EQ(ring->Count(), 0);
}

}  // namespace
