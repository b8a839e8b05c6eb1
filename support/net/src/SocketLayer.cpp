/*
 * Starts Winsock 2.0 and reports 1 on success, 0 otherwise.
 */
#include "net/SocketLayer.h"

#include <winsock2.h>

int InitWinsock() {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 0), &data) == 0 ? 1 : 0;
}
