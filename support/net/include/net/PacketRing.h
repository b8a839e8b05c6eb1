#pragma once
// A locked ring of whole packets: one producer thread and one consumer thread. The lock is held only while
// an index, the count and one slot are read or written.
#include "net/Lock.h"
#include "net/PatchPackets.h"

#include <cstdint>

// One queued packet: its length, then its bytes.
struct SPacketSlot {
  int32_t length;
  uint8_t data[net::kMaxPacketBytes];
};
static_assert(sizeof(SPacketSlot) == 4100);

namespace net {

class PacketRing {
 public:
  static constexpr int kSlots = 2048;

  PacketRing() = default;
  PacketRing(const PacketRing&) = delete;
  PacketRing& operator=(const PacketRing&) = delete;

  // Queues a copy of `length` bytes; false (nothing queued) when the ring is full or the length is not 1 to
  // 4096.
  bool Push(const void* data, int length);
  // Queues `packet` (at least a header) after writing `sequence` into its header, then advances `sequence`;
  // false, with neither changed, when the ring is full or the length is not 12 to 4096.
  bool PushSequenced(uint8_t* packet, int length, uint32_t& sequence);
  // Copies the oldest packet into `slot` and removes it; false when none is queued.
  bool Pop(SPacketSlot& slot);
  int Count();
  // Forgets every queued packet.
  void Clear();

 private:
  void PushLocked(const void* data, int length);

  Lock m_lock;
  int m_read = 0;
  int m_write = 0;
  int m_count = 0;
  SPacketSlot m_slots[kSlots];
};

}  // namespace net
