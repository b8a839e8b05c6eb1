#pragma once
// The byte stream of one connection, cut into whole packets by their id: what the I/O thread does with the
// socket, kept free of the socket itself so that it runs against any byte source.
#include "net/PacketRing.h"

#include <cstdint>

namespace net {

// A connected stream socket as the I/O thread sees it.
class ByteSocket {
 public:
  static constexpr int kWouldBlock = -2;  // nothing to read now, or no room to send now
  static constexpr int kFailed = -1;

  // Up to `room` bytes into `buffer`: the count, 0 when the peer has closed, kWouldBlock or kFailed.
  virtual int Read(uint8_t* buffer, int room) = 0;
  // Up to `length` bytes: the count taken, kWouldBlock or kFailed.
  virtual int Write(const uint8_t* data, int length) = 0;
  // Traffic notes (bytes received and now held; a packet sent whole).
  virtual void OnReceived(int received, int held) {}
  virtual void OnPacketSent(int length) {}
  // The connection is to end: reading stops even while the peer keeps sending.
  virtual bool StopRequested() const { return false; }

 protected:
  ~ByteSocket() = default;
};

struct SplitResult {
  int kept = 0;              // bytes left at the front of the buffer: a packet not yet whole
  bool unframeable = false;  // a whole header carries an id without a size: the stream cannot go on
};

// Cuts `buffer` (`fill` bytes) into packets by their sizes in `table` and queues them on `received` (a full
// ring drops the packet); the bytes of an incomplete packet are moved to the front. A packet is looked at
// only once its whole header is there.
SplitResult SplitPackets(uint8_t* buffer, int fill, const int32_t* table, PacketRing& received);

enum class StreamState {
  Open,         // nothing more can be done until the socket is ready again
  PeerClosed,   // the peer ended the connection
  Failed,       // the socket reported an error
  Unframeable,  // the peer sent an id without a size
};

class PacketStream {
 public:
  static constexpr int kBufferBytes = 8192;
  static constexpr int kReadBytes = 4096;

  explicit PacketStream(const int32_t* table) : m_table(table) {}

  // Forgets held bytes and any half-sent packet, for a new connection.
  void Reset();
  // Reads until the socket has nothing more or a stop is requested, framing as bytes arrive. A read never asks
  // for more than the room left in the buffer.
  StreamState ReceiveAvailable(ByteSocket& socket, PacketRing& received);
  // Sends queued packets until the ring is empty or the socket has no room; a packet the socket took only
  // in part is finished first on the next call.
  StreamState SendQueued(ByteSocket& socket, PacketRing& toSend);

  int Held() const { return m_fill; }

 private:
  const int32_t* m_table;
  uint8_t m_buffer[kBufferBytes];
  int m_fill = 0;
  SPacketSlot m_outgoing;
  int m_outgoingSent = 0;
  bool m_hasOutgoing = false;
};

}  // namespace net
