#pragma once
// Window messages of the TCP client, sent with SendMessage; wParam low word = the notify id.
constexpr unsigned WM_NET_CONNECTED = 0x401;  // connected; lParam 0
constexpr unsigned WM_NET_CLOSED = 0x402;     // closed; lParam 1 = never connected, 0 = an open connection ended
