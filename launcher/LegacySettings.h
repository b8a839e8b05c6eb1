#pragma once
// Small settings files of the older patch-server road: the server list, the options file and the
// "UpdateStatus" value of win.ini (members of CVoskUpdaterDlg), and the field splitter that went with them.
#include "Records.h"

// The operator's default login and patch server, written into the server list and the options file.
constexpr const char* kDefaultServerName = "Kestrune";
constexpr const char* kDefaultServerAddress = KS_DEFAULT_PATCH_SERVER_ADDRESS;
constexpr int kDefaultServerPort = 3104;
// The installed version that the default server list and the new options file stand for.
constexpr int kDefaultListVersion = 255;

SServerInfo DefaultServerInfo();

// Clears `count` fields of `size` bytes at `destination`, then copies the tab-, CR- or LF-separated tokens
// of `text` (runs of separators count as one) into them, one per field, each cut to size - 1 characters.
// Nothing happens when either pointer is null or size or count is below 1.
void SplitFields(char* destination, int size, int count, const char* text);
