// Any byte stream, cut into any reads, through the framing of one connection. Nothing may crash or hang,
// every delivered packet is whole (its length is its id's size) and the stream never holds a full packet.
#include "net/PacketStream.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Reads of the sizes the input's first bytes choose, over the rest of the input.
class ScriptedSocket : public net::ByteSocket {
 public:
  ScriptedSocket(const uint8_t* cuts, size_t cutCount, const uint8_t* data, size_t size)
      : m_cuts(cuts), m_cutCount(cutCount), m_data(data), m_size(size) {}

  int Read(uint8_t* buffer, int room) override {
    if (room <= 0 || room > net::PacketStream::kReadBytes) std::abort();
    if (m_offset == m_size) return m_calls++ % 2 ? 0 : kWouldBlock;
    size_t n = m_cutCount ? 1 + m_cuts[m_reads++ % m_cutCount] * 17u : m_size;
    if (n > static_cast<size_t>(room)) n = static_cast<size_t>(room);
    if (n > m_size - m_offset) n = m_size - m_offset;
    std::memcpy(buffer, m_data + m_offset, n);
    m_offset += n;
    return static_cast<int>(n);
  }
  int Write(const uint8_t*, int length) override { return length; }
  bool Done() const { return m_offset == m_size; }

 private:
  const uint8_t* m_cuts;
  size_t m_cutCount;
  const uint8_t* m_data;
  size_t m_size;
  size_t m_offset = 0;
  size_t m_reads = 0;
  unsigned m_calls = 0;
};

struct Harness {
  Harness() {
    // Sizes across the whole range, ids without a size, and an entry of 0 as in a table nobody filled.
    net::FillMainDialogPacketLengths(table);
    table[95] = 332;
    table[1] = 12;
    table[2] = 4096;
    table[3] = 0;
    table[4] = 13;
  }
  int32_t table[net::kPacketIdCount];
  net::PacketRing received;
  SPacketSlot slot;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* harness = new Harness;
  if (size < 1) return 0;
  const size_t cutCount = data[0] % 8;
  if (size < 1 + cutCount) return 0;
  ScriptedSocket socket(data + 1, cutCount, data + 1 + cutCount, size - 1 - cutCount);
  auto stream = std::make_unique<net::PacketStream>(harness->table);
  harness->received.Clear();
  for (int round = 0; round < 64 && !socket.Done(); ++round) {
    const net::StreamState state = stream->ReceiveAvailable(socket, harness->received);
    if (stream->Held() < 0 || stream->Held() >= net::PacketStream::kBufferBytes) std::abort();
    while (harness->received.Pop(harness->slot)) {
      const int expected = net::PacketSize(harness->table, net::PacketId(harness->slot.data));
      if (expected != harness->slot.length) std::abort();
    }
    if (state != net::StreamState::Open) break;
  }
  return 0;
}
