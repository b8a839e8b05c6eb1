/*
 * Cuts a byte stream into packets whose sizes come from a table indexed by packet id, and writes
 * queued packets out. ReceiveAvailable reads into m_buffer until the socket would block. After
 * each read, SplitPackets moves every complete packet into the received ring and shifts the
 * partial tail to the front. SendQueued pops one packet at a time and keeps it in m_outgoing with
 * m_outgoingSent, so a partial write resumes where it stopped on the next call.
 */
#include "net/PacketStream.h"

#include <cstring>

namespace net {

SplitResult SplitPackets(uint8_t* buffer, int fill, const int32_t* table, PacketRing& received) {
  SplitResult result;
  int consumed = 0;
  int remaining = fill;
  // The id sits in the header, so a tail shorter than kPacketHeaderBytes waits for the next read.
  while (remaining >= kPacketHeaderBytes) {
    const int size = PacketSize(table, PacketId(buffer + consumed));
    // Nothing is consumed from here on. For a 332-byte packet, an unknown 40-byte one and a
    // 432-byte one, 332 bytes are delivered and 40+432=472 are kept.
    if (size < 0) {
      result.unframeable = true;
      break;
    }
    if (remaining < size) break;
    received.Push(buffer + consumed, size);  // a full ring drops the packet
    consumed += size;
    remaining -= size;
  }
  // memmove because source and destination overlap when the kept tail is longer than what was
  // consumed.
  if (consumed > 0 && remaining > 0) std::memmove(buffer, buffer + consumed, static_cast<size_t>(remaining));
  result.kept = remaining;
  return result;
}

void PacketStream::Reset() {
  m_fill = 0;
  m_outgoingSent = 0;
  m_hasOutgoing = false;
}

StreamState PacketStream::ReceiveAvailable(ByteSocket& socket, PacketRing& received) {
  for (;;) {
    if (socket.StopRequested()) return StreamState::Open;
    // Framing keeps less than one packet, at most 4095 bytes, so the room never drops below one read.
    const int room = kBufferBytes - m_fill;
    const int n = socket.Read(m_buffer + m_fill, room < kReadBytes ? room : kReadBytes);
    if (n == ByteSocket::kWouldBlock) return StreamState::Open;
    if (n == 0) return StreamState::PeerClosed;
    // A count larger than the room offered cannot be trusted, so it ends the stream.
    if (n < 0 || n > room) return StreamState::Failed;
    m_fill += n;
    socket.OnReceived(n, m_fill);
    const SplitResult split = SplitPackets(m_buffer, m_fill, m_table, received);
    m_fill = split.kept;
    if (split.unframeable) return StreamState::Unframeable;
  }
}

StreamState PacketStream::SendQueued(ByteSocket& socket, PacketRing& toSend) {
  for (;;) {
    if (!m_hasOutgoing) {
      if (!toSend.Pop(m_outgoing)) return StreamState::Open;
      m_hasOutgoing = true;
      m_outgoingSent = 0;
    }
    const int left = m_outgoing.length - m_outgoingSent;
    const int n = socket.Write(m_outgoing.data + m_outgoingSent, left);
    if (n == ByteSocket::kWouldBlock) return StreamState::Open;
    // A zero-byte write counts as failure, so the loop cannot spin without progress.
    if (n <= 0 || n > left) return StreamState::Failed;
    m_outgoingSent += n;
    if (m_outgoingSent == m_outgoing.length) {
      m_hasOutgoing = false;
      socket.OnPacketSent(m_outgoing.length);
    }
  }
}

}  // namespace net
