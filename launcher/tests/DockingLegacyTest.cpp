// The companion window docking under the main dialog (a plain window stands in for it), and the legacy
// settings files byte by byte.
#include "LegacySettings.h"
#include "UpdaterDlg.h"

#include "RoadDialog.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using launcher_test::kLeftOpen;
using launcher_test::RoadDialog;
using TestFolder = test_files::ScratchFolder;

// Converts client point (0,0) to screen coordinates. The docking checks measure the companion
// against this point rather than the frame corner, because the frame also holds the caption and
// border.
POINT ClientOrigin(HWND window) {
  POINT origin = {0, 0};
  ::ClientToScreen(window, &origin);
  return origin;
}

// Returns the outer frame in screen coordinates. Its height is the vertical distance kept between
// the client origin and a docked companion.
RECT WindowRect(HWND window) {
  RECT rect;
  ::GetWindowRect(window, &rect);
  return rect;
}

// SWP_NOSIZE and SWP_NOZORDER leave size and stacking order alone, so only the position changes.
// Moving the dialog is what runs the move handling this test watches.
void MoveTo(HWND window, int x, int y) { ::SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER); }

// Each case puts the companion (dx, dy) away from the exact docking point. The table expects
// docking while both offsets are within 9 pixels and none once either reaches 10. For example,
// {-9, 9} still docks and {0, 10} does not.
TEST(Docking, NinePixelsDockTenDoNotAndTheCompanionFollows) {
  launcher_test::PrepareMainDialog();
  struct Case {
    int dx, dy;
    bool docks;
  };
  const Case cases[] = {{9, 0, true}, {-9, 9, true}, {0, -9, true}, {10, 0, false}, {0, 10, false}, {-10, 0, false}};
  // The companion has no owner and must exist before the dialog runs, because the script hands its
  // handle to the dialog.
  HWND companion = ::CreateWindowExA(WS_EX_TOOLWINDOW, "STATIC", "", WS_POPUP | WS_VISIBLE, 0, 0, 120, 80, nullptr,
                                     nullptr, nullptr, nullptr);
  ASSERT_NE(companion, nullptr);
  // The script runs inside the dialog's modal loop. Finish ends that loop, and DoModal then
  // returns kLeftOpen.
  RoadDialog dialog(nullptr, [&](RoadDialog& d) {
    d.m_hCompanion = companion;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.dx << ", " << c.dy);
      // Clears the docked flag before every case so that one case's docking does not carry into
      // the next. A notice with both words zero clears it, as the next test shows.
      d.Deliver(WM_DOCK_NOTIFY, MAKEWPARAM(0, 0));  // the companion says it is not docked
      // A fixed start makes frame, client origin and height the same for every case.
      MoveTo(d.Handle(), 100, 100);
      const RECT frame = WindowRect(d.Handle());
      const POINT client = ClientOrigin(d.Handle());
      const int height = frame.bottom - frame.top;
      // The companion near the point under the next position's client origin, then the dialog moves there.
      MoveTo(companion, client.x + 100 + c.dx, client.y + 50 + height + c.dy);
      // Moving the frame by (100, 50) moves the client origin by the same amount, so the point
      // computed above is the one that counts.
      MoveTo(d.Handle(), frame.left + 100, frame.top + 50);
      // Any non-zero flag counts as docked.
      EXPECT_EQ(d.m_bDocked != 0, c.docks);
      // One more move: a docked companion comes along, under the client origin; one that is not stays.
      MoveTo(d.Handle(), frame.left + 160, frame.top + 90);
      const POINT last = ClientOrigin(d.Handle());
      const RECT now = WindowRect(companion);
      if (c.docks) {
        // A docked companion snaps exactly under the client origin, and the case's offset is gone.
        EXPECT_EQ(now.left, last.x);
        EXPECT_EQ(now.top, last.y + height);
      } else {
        // A companion that did not dock stays where it was placed.
        EXPECT_EQ(now.left, client.x + 100 + c.dx);
        EXPECT_EQ(now.top, client.y + 50 + height + c.dy);
      }
    }
    d.Finish();
  });
  EXPECT_EQ(dialog.DoModal(), kLeftOpen);
  ::DestroyWindow(companion);
}

TEST(Docking, NoticeOfTheCompanionSetsTheFlag) {
  CVoskUpdaterDlg dialog(nullptr);
  EXPECT_EQ(dialog.m_bDocked, 1);
  // The subclass exists only to reach the non-public OnDockNotify; lParam is always 0.
  struct Probe : CVoskUpdaterDlg {
    LRESULT Notify(WPARAM wParam) { return OnDockNotify(wParam, 0); }
  } probe;
  // Low word 0 clears the flag, (5, 1) sets it, and (0, 2) clears it again.
  probe.Notify(MAKEWPARAM(0, 0));
  EXPECT_EQ(probe.m_bDocked, 0);
  probe.Notify(MAKEWPARAM(5, 1));
  EXPECT_EQ(probe.m_bDocked, 1);
  probe.Notify(MAKEWPARAM(0, 2));
  EXPECT_EQ(probe.m_bDocked, 0);
}

// The expected file contents below are built around this address, so it is not spelled out twice.
const std::string kDefaultAddress = KS_DEFAULT_PATCH_SERVER_ADDRESS;

// With the second argument true, the list written is the single default entry. The installed
// version becomes 255 in place of the 31 set beforehand, and the count becomes 1.
TEST(LegacyFiles, DefaultServerListIsByteExact) {
  TestFolder folder("ks_server_list");
  CVoskUpdaterDlg dialog(nullptr);
  dialog.m_nInstalledVersion = 31;
  // Returns 0 on success and EOF on failure.
  ASSERT_EQ(dialog.WriteServerList((folder.WithSlash() + "servers.txt").c_str(), true), 0);
  // Fields are separated by two tabs and lines end in CRLF: "rst" first, then "ver", then one
  // "add" line per server.
  EXPECT_EQ(folder.Read("servers.txt"),
            "rst\t\t0\r\nver\t\t255\r\nadd\t\tKestrune\t\t" + kDefaultAddress + "\t\t3104\t\tenable\r\n");
  EXPECT_EQ(dialog.m_nInstalledVersion, 255);
  EXPECT_EQ(dialog.m_nServerCount, 1);
  // A successful write leaves no ".tmp" file behind.
  EXPECT_FALSE(folder.Exists("servers.txt.tmp"));
}

TEST(LegacyFiles, ServerListEntries) {
  TestFolder folder("ks_server_list_entries");
  CVoskUpdaterDlg dialog(nullptr);
  dialog.m_nInstalledVersion = 31;
  // The name fills its whole field with no terminator. The expected 128 'N's show the writer reads
  // up to the field's end and no further.
  std::memset(dialog.m_Servers[0].name, 'N', sizeof dialog.m_Servers[0].name);  // no terminating zero
  // Nine bytes include the terminating NUL.
  std::memcpy(dialog.m_Servers[0].address, "10.0.0.1", 9);
  dialog.m_Servers[0].port = 7000;
  // Only entry 0 is enabled. Entry 1 keeps its constructed flag and is written as "disable".
  dialog.m_Servers[0].enabled = 1;
  std::memcpy(dialog.m_Servers[1].name, "B", 2);
  std::memset(dialog.m_Servers[1].address, '9', sizeof dialog.m_Servers[1].address);
  dialog.m_Servers[1].port = 7001;
  dialog.m_nServerCount = 2;
  const std::string path = folder.WithSlash() + "servers.txt";
  // With false, the version stays 31 and the table's own entries are written.
  ASSERT_EQ(dialog.WriteServerList(path.c_str(), false), 0);
  EXPECT_EQ(folder.Read("servers.txt"), "rst\t\t0\r\nver\t\t31\r\nadd\t\t" + std::string(128, 'N') +
                                            "\t\t10.0.0.1\t\t7000\t\tenable\r\nadd\t\tB\t\t" + std::string(16, '9') +
                                            "\t\t7001\t\tdisable\r\n");

  // A count beyond the table writes the table; a negative one writes no entry.
  dialog.m_nServerCount = 25;
  // A count of 25 writes only the 10 table entries that are counted below.
  ASSERT_EQ(dialog.WriteServerList(path.c_str(), false), 0);
  std::string text = folder.Read("servers.txt");
  size_t lines = 0;
  // Searching again from at + 1 finds the next "add" and never the same match twice.
  for (size_t at = text.find("add\t\t"); at != std::string::npos; at = text.find("add\t\t", at + 1))
    ++lines;
  EXPECT_EQ(lines, 10u);
  // A negative count leaves just the two header lines.
  dialog.m_nServerCount = -3;
  ASSERT_EQ(dialog.WriteServerList(path.c_str(), false), 0);
  EXPECT_EQ(folder.Read("servers.txt"), "rst\t\t0\r\nver\t\t31\r\n");

  // A file that cannot be made: EOF, nothing changed.
  EXPECT_EQ(dialog.WriteServerList((folder.WithSlash() + "missing\\servers.txt").c_str(), true), EOF);
  // A failed write with true leaves the version untouched.
  EXPECT_EQ(dialog.m_nInstalledVersion, 31);
  EXPECT_EQ(dialog.WriteServerList(nullptr, true), EOF);
}

TEST(LegacyFiles, OptionsFileIsCreatedOnce) {
  TestFolder folder("ks_options_file");
  CVoskUpdaterDlg dialog(nullptr);
  // The path is given without a trailing backslash.
  dialog.m_strInstallPath = folder.Path().string();
  dialog.m_nInstalledVersion = 31;
  ASSERT_TRUE(dialog.WriteOptionsFile());
  const std::string expected = "version=255\r\nLIP=" + kDefaultAddress + "LPORT=3104\r\n";
  EXPECT_EQ(folder.Read("Quillmark.ini"), expected);
  // Creating the file also moves the installed version to 255.
  EXPECT_EQ(dialog.m_nInstalledVersion, 255);

  // An existing file stays as it is; the settings are loaded instead.
  folder.Write("Quillmark.ini", "version=3\r\n");
  dialog.m_strInstallPath = folder.Path().string();
  // With the file already present, the call still returns true.
  EXPECT_TRUE(dialog.WriteOptionsFile());
  EXPECT_EQ(folder.Read("Quillmark.ini"), "version=3\r\n");

  // A folder that does not exist makes the call return false.
  dialog.m_strInstallPath = folder.Path().string() + "\\missing";
  EXPECT_FALSE(dialog.WriteOptionsFile());
}

TEST(LegacyFiles, UpdateStatusInWinIni) {
  CVoskUpdaterDlg dialog(nullptr);
  ::WritePrivateProfileStringA("VOSK", "UpdateStatus", nullptr, "win.ini");
  EXPECT_EQ(dialog.ReadUpdateStatus(), 0);
  dialog.WriteUpdateStatus(3);
  EXPECT_EQ(dialog.ReadUpdateStatus(), 3);
  char windows[MAX_PATH];
  ::GetWindowsDirectoryA(windows, MAX_PATH);
  // The profile API resolves a bare "win.ini" to the Windows directory, so the file is read from
  // there to check its exact bytes.
  std::ifstream file(std::string(windows) + "\\win.ini", std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find("[VOSK]\r\n"), std::string::npos);
  EXPECT_NE(text.str().find("UpdateStatus=3\r\n"), std::string::npos);
  dialog.WriteUpdateStatus(-12);
  // Negative values survive the round trip.
  EXPECT_EQ(dialog.ReadUpdateStatus(), -12);
}

// Separator runs collapse ("\r\n\t" ends a single field) and leading separators are skipped. A
// field longer than size - 1 is cut, and its rest is dropped up to the next separator. Missing
// fields come back empty, and fields beyond count are ignored.
TEST(LegacyFiles, SplitFields) {
  struct Case {
    const char* text;
    int size, count;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"a\tb\r\n\tc", 4, 3, {"a", "b", "c"}},
      {"\t\tabcdef\tgh", 4, 2, {"abc", "gh"}},
      {"x", 4, 3, {"x", "", ""}},
      {"1\t2\t3", 2, 2, {"1", "2"}},
      {"", 3, 2, {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // One extra 'Z' byte past size * count fields catches any write beyond the last field.
    std::vector<char> buffer(static_cast<size_t>(c.size * c.count) + 1, 'Z');
    SplitFields(buffer.data(), c.size, c.count, c.text);
    for (int i = 0; i < c.count; ++i)
      EXPECT_EQ(std::string(buffer.data() + i * c.size), c.fields[i]) << i;
    EXPECT_EQ(buffer.back(), 'Z');  // nothing past the fields
  }
  char guard[8] = "ZZZZZZZ";
  // A null buffer or text, a zero or negative size, or a zero count all leave the guard unchanged.
  SplitFields(nullptr, 4, 2, "a");
  SplitFields(guard, 4, 2, nullptr);
  SplitFields(guard, 0, 2, "a");
  SplitFields(guard, 4, 0, "a");
  SplitFields(guard, -4, 2, "a");
  EXPECT_STREQ(guard, "ZZZZZZZ");
}

}  // namespace
