/*
 * A fixed-capacity first-in first-out queue of packets behind one lock. Push and PushSequenced
 * copy bytes into the slot at m_write, and Pop copies the slot at m_read out. m_count tells full
 * from empty, because the two indices are equal in both cases. A full ring refuses new packets, so
 * the oldest queued ones stay.
 */
#include "net/PacketRing.h"

#include <cstring>
#include <mutex>

namespace net {

// The caller holds m_lock and has already checked that a slot is free and the length is in range;
// both indices wrap modulo kSlots.
void PacketRing::PushLocked(const void* data, int length) {
  SPacketSlot& slot = m_slots[m_write];
  slot.length = length;
  std::memcpy(slot.data, data, static_cast<size_t>(length));
  m_write = (m_write + 1) % kSlots;
  ++m_count;
}

bool PacketRing::Push(const void* data, int length) {
  if (data == nullptr || length < 1 || length > kMaxPacketBytes) return false;
  std::lock_guard<Lock> hold(m_lock);
  if (m_count == kSlots) return false;
  PushLocked(data, length);
  return true;
}

bool PacketRing::PushSequenced(uint8_t* packet, int length, uint32_t& sequence) {
  if (packet == nullptr || length < kPacketHeaderBytes || length > kMaxPacketBytes) return false;
  std::lock_guard<Lock> hold(m_lock);
  if (m_count == kSlots) return false;
  // The sequence is written into the caller's own buffer before the copy, so both carry it; the
  // counter advances only when the packet is queued.
  std::memcpy(packet + offsetof(SPacketHeader, sequence), &sequence, sizeof sequence);
  PushLocked(packet, length);
  ++sequence;
  return true;
}

bool PacketRing::Pop(SPacketSlot& slot) {
  std::lock_guard<Lock> hold(m_lock);
  if (m_count == 0) return false;
  const SPacketSlot& oldest = m_slots[m_read];
  slot.length = oldest.length;
  std::memcpy(slot.data, oldest.data, static_cast<size_t>(oldest.length));
  m_read = (m_read + 1) % kSlots;
  --m_count;
  return true;
}

int PacketRing::Count() {
  std::lock_guard<Lock> hold(m_lock);
  return m_count;
}

void PacketRing::Clear() {
  std::lock_guard<Lock> hold(m_lock);
  // Slot bytes are left as they are; with the count at zero none of them is read.
  m_read = m_write = m_count = 0;
}

}  // namespace net
