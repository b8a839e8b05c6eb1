#pragma once
// Starts Windows Sockets 2.0 for the process; 1 on success, else 0. The socket layer is never cleaned up.
int InitWinsock();
