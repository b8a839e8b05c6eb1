#pragma once
// Fixed-size records and private window messages shared by the main dialog, its update worker and the
// edition windows. The record sizes are part of the file and packet layouts: the same on 32 and 64 bits.
#include "PatchFile.h"
#include "net/NetMessages.h"

#include <cstdint>

// Private window messages, all sent with SendMessage so that the sender waits for the handler; the TCP
// client's two come with it.
constexpr unsigned WM_DOCK_NOTIFY = 0x464;      // companion window moved; high word of wParam 1 = docked
constexpr unsigned WM_OPTIMIZE_PACK = 0x466;    // options dialog asks for the pack rebuild
constexpr unsigned WM_MERGE_DONE = 0x627;       // merge thread finished
constexpr unsigned WM_UPDATE_DONE = 0x709;      // update worker ended; lParam 1 = failure, 0 = start the game
constexpr unsigned WM_UPDATE_PROGRESS = 0x70A;  // download progress, see CVoskUpdaterDlg::OnUpdateProgress

// lParam of WM_UPDATE_DONE.
constexpr long kUpdateSucceeded = 0;  // start the game
constexpr long kUpdateFailed = 1;     // show the failure and close

// One entry of a server list.
struct SServerInfo {
  char name[128];    // display name
  char address[16];  // dotted IPv4 address
  int32_t port;
  int32_t enabled;  // 1 = enabled

  SServerInfo() : name{}, address{}, port(0), enabled(0) {}
};
static_assert(sizeof(SServerInfo) == 152, "SServerInfo is a 152-byte record");
