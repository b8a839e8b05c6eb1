#pragma once
// What a window needs of a packet connection once it runs: queue a packet, collect what arrived, end it.
#include "net/PacketRing.h"

class PacketChannel {
 public:
  // Stamps the next sequence number into the packet's header and queues it; 1, or 0 when nothing was queued.
  virtual int Send(void* packet, int length) = 0;
  // Copies the oldest received packet into `slot`; false when none has arrived.
  virtual bool PopReceived(SPacketSlot& slot) = 0;
  // Ends the connection; 0 when none was open.
  virtual int Stop() = 0;

 protected:
  ~PacketChannel() = default;
};
