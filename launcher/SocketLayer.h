#pragma once
// The socket layer lives with the TCP client.
#include "net/SocketLayer.h"
