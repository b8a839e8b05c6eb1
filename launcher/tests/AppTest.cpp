// The application object's log and version markers, the fixed records, the dialog's texts, and the main
// dialog's road with a scripted worker: cancel, failure, success, reports from the worker thread.
#include "LauncherApp.h"
#include "UpdaterDlg.h"
#include "config/LauncherConfig.h"

#include "Cp949.h"
#include "TestFiles.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

using launcher_test::Cp949;
using test_files::ScratchFolder;

namespace {

TEST(Records, SizesAndInitialValues) {
  // The byte sizes are checked at compile time, so a change to either record's size fails the
  // build rather than a run.
  static_assert(sizeof(SPatchFile) == 348 && sizeof(SServerInfo) == 152);
  SPatchFile patch;
  EXPECT_EQ(patch.name[0], '\0');
  EXPECT_EQ(patch.size, 0);
  EXPECT_EQ(patch.version, 0);
  SServerInfo server;
  EXPECT_EQ(server.port, 0);
  EXPECT_EQ(server.enabled, 0);
  SLaunchInfo launch;
  EXPECT_STREQ(launch.loginId, "0");
  EXPECT_STREQ(launch.regionText, "0");
  EXPECT_EQ(launch.publisherNumber, 0);
}

TEST(Log, EntriesAreAppendedInTextModeAndNeverFormatted) {
  ScratchFolder folder("ks_log");
  ASSERT_TRUE(launcher::AppendLog(folder.WithSlash(), "begin::\n"));
  ASSERT_TRUE(launcher::AppendLog(folder.WithSlash(), "begin::\n"));
  ASSERT_TRUE(launcher::AppendLog(folder.WithSlash(), "100%s %d %n\n"));
  // Each "\n" comes back as "\r\n" and "%s %d %n" arrives as written, so the entry is written in
  // text mode and never used as a format.
  EXPECT_EQ(folder.Read("ulog.dat"), "begin::\r\nbegin::\r\n100%s %d %n\r\n");
  // A folder that does not exist makes the append report false.
  EXPECT_FALSE(launcher::AppendLog(folder.WithSlash() + "missing\\", "lost\n"));
}

TEST(Log, ModuleFolderIsTheProgramsFolder) {
  std::string folder;
  // ModuleFolder and the application's GetModuleFolder must agree, both ending in a backslash.
  ASSERT_TRUE(launcher::ModuleFolder(folder));
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '\\');
  char buffer[256];
  ASSERT_TRUE(theApp.GetModuleFolder(buffer));
  EXPECT_EQ(folder, buffer);
}

TEST(VersionMarkers, NoneGivesMinusOneAndDeletesNothing) {
  ScratchFolder folder("ks_markers_none");
  folder.Write("7.txt", "");
  folder.Write("ver", "");
  // Neither a .txt file nor a file named exactly "ver" is a marker, so the result is -1.
  EXPECT_EQ(launcher::ConsumeVersionMarkers(folder.WithSlash()), -1);
  EXPECT_TRUE(folder.Exists("7.txt"));
  EXPECT_TRUE(folder.Exists("ver"));
}

TEST(VersionMarkers, LowestNumberWinsAndAllAreDeleted) {
  ScratchFolder folder("ks_markers");
  folder.Write("7.ver", "");
  folder.Write("3.ver", "");
  folder.Write("12.ver", "");
  // Of 7, 3 and 12 the lowest, 3, is returned, and every marker file is deleted, not just the one
  // that won.
  EXPECT_EQ(launcher::ConsumeVersionMarkers(folder.WithSlash()), 3);
  EXPECT_FALSE(folder.Exists("7.ver"));
  EXPECT_FALSE(folder.Exists("3.ver"));
  EXPECT_FALSE(folder.Exists("12.ver"));
}

TEST(VersionMarkers, NamesWithoutAPositiveNumberCountAsOne) {
  for (const char* name : {"abc.ver", "0.ver", "-4.ver"}) {
    ScratchFolder folder("ks_markers_one");
    folder.Write(name, "");
    // abc, 0 and -4 carry no positive number, so each counts as version 1 and is still consumed.
    EXPECT_EQ(launcher::ConsumeVersionMarkers(folder.WithSlash()), 1) << name;
    EXPECT_FALSE(folder.Exists(name));
  }
}

// Only a plain file whose own name ends in ".ver" is a marker: not a folder of that name, not a longer
// extension, not a file whose short name ends in ".VER" ("notes.version" is listed as "NOTES~1.VER").
TEST(VersionMarkers, OnlyPlainFilesNamedDotVerAreMarkers) {
  ScratchFolder folder("ks_markers_like");
  const char* const kept[] = {"notes.version", "c.verify", "update_launcher.version", "7.verx"};
  for (const char* name : kept)
    folder.Write(name, "");
  // A folder named "5.ver" is passed over and left in place.
  std::filesystem::create_directory(folder.WithSlash() + "5.ver");
  EXPECT_EQ(launcher::ConsumeVersionMarkers(folder.WithSlash()), -1);
  folder.Write("8.VER", "");
  // An upper-case extension still counts: "8.VER" gives 8 and is deleted.
  EXPECT_EQ(launcher::ConsumeVersionMarkers(folder.WithSlash()), 8);
  EXPECT_FALSE(folder.Exists("8.VER"));
  for (const char* name : kept)
    EXPECT_TRUE(folder.Exists(name)) << name;
  EXPECT_TRUE(std::filesystem::is_directory(folder.WithSlash() + "5.ver"));
}

TEST(VersionMarkers, OneGivesWayToAnyOtherNumber) {
  // A marker below 1 counts as 1, so 9 then 0 gives 1; otherwise the lower wins (7 then 3 gives
  // 3), except that a running 1 yields to a later number (1 then 5 gives 5).
  const struct {
    int result, marker, expected;
  } steps[] = {{1, 5, 5}, {5, 1, 1}, {7, 3, 3}, {3, 7, 3}, {1, 0, 1}, {1, -2, 1}, {9, 0, 1}};
  for (const auto& step : steps)
    EXPECT_EQ(launcher::NextMarkerResult(step.result, step.marker), step.expected)
        << step.result << " then " << step.marker;
}

// The patch road keeps the launcher's files under the name the launcher runs under.
TEST(PatchPlacement, ProtectsTheRunningLaunchersName) {
  CVoskUpdaterDlg dialog(nullptr);
  std::string folder;
  ASSERT_TRUE(launcher::ModuleFolder(folder));
  // The launcher folder is the module folder without its trailing backslash, and its own name is
  // the running test executable's file name.
  const update::Placement where = dialog.PatchPlacement();
  EXPECT_EQ(where.launcher.folder + "\\", folder);
  EXPECT_EQ(where.launcher.ownName, "launcher_core_test.exe");
}

TEST(DialogTexts, TextsByCode) {
  CVoskUpdaterDlg dialog(nullptr);
  // GetMessageText has its own texts for 7, 2, 0 and -1; any other code gets the code, a comma and
  // the failure text.
  const std::string failed = Cp949("업데이트에 실패하였습니다.");
  EXPECT_EQ(dialog.GetStatusText(7), Cp949("업데이트를 준비 중 입니다."));
  EXPECT_EQ(dialog.GetMessageText(7), Cp949("업데이트를 준비 중 입니다."));
  EXPECT_EQ(dialog.GetMessageText(2), Cp949("업데이트 실패.다시 시도하여주십시요."));
  EXPECT_EQ(dialog.GetMessageText(0), failed);
  EXPECT_EQ(dialog.GetMessageText(-1), Cp949("서버 점검이 진행 중입니다."));
  for (int code : {3, 4, 5, 6, -7})
    EXPECT_EQ(dialog.GetMessageText(code), std::to_string(code) + ", " + failed) << code;
  // GetStatusText has its own text only for 7 of these: 2, 0, -1 and 3 all fall back to the
  // numbered failure text.
  for (int code : {2, 0, -1, 3})
    EXPECT_EQ(dialog.GetStatusText(code), std::to_string(code) + ", " + failed) << code;
}

// The main dialog with its worker replaced by a script that runs on a thread of its own.
class ScriptedDialog : public CVoskUpdaterDlg {
 public:
  explicit ScriptedDialog(std::function<void(ScriptedDialog&)> script) : m_script(std::move(script)) {}
  ~ScriptedDialog() override {
    // The script thread reaches the dialog through this, so it is joined before the dialog goes
    // away.
    if (m_thread.joinable()) m_thread.join();
  }
  // Counts the start and closes the dialog through the base OnOK instead of launching anything, so
  // DoModal returns.
  void StartGame() override {
    ++gameStarts;
    ks::Dialog::OnOK();
  }
  std::string ItemText(int id) const { return ks::WindowText(Item(id)); }
  // Sends the same WM_COMMAND a button click does: the control id, BN_CLICKED and the control's
  // window handle.
  void Click(int id) const { Send(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(Item(id))); }

  int gameStarts = 0;

 protected:
  bool StartWorker() override {
    // The thread is kept so the destructor can join it; returning true tells the dialog its worker
    // started.
    m_thread = std::thread([this] { m_script(*this); });
    return true;
  }

 private:
  std::function<void(ScriptedDialog&)> m_script;
  std::thread m_thread;
};

class MainDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The progress bar's window class is registered before any dialog creates its IDC_PROGRESS
    // control.
    INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_PROGRESS_CLASS};
    ::InitCommonControlsEx(&controls);
    CLauncherConfig::GetInstance().SetupMainEdition(0);
  }
};

TEST_F(MainDialogTest, WindowAfterInitDialog) {
  std::string title, status, button;
  int low = -1, high = -1;
  bool progressVisible = false;
  ScriptedDialog dialog([&](ScriptedDialog& d) {
    title = ks::WindowText(d.Handle());
    status = d.ItemText(IDC_STATUS);
    button = d.ItemText(IDC_CANCEL_BUTTON);
    progressVisible = ::IsWindowVisible(d.Item(IDC_PROGRESS)) != 0;
    // PBM_GETRANGE with TRUE returns the low limit and with FALSE the high one.
    low = static_cast<int>(::SendMessageA(d.Item(IDC_PROGRESS), PBM_GETRANGE, TRUE, 0));
    high = static_cast<int>(::SendMessageA(d.Item(IDC_PROGRESS), PBM_GETRANGE, FALSE, 0));
    // Clearing the busy flag first lets the cancel click close the dialog instead of only flagging
    // a cancel.
    d.m_bBusy = 0;
    d.Click(IDC_CANCEL_BUTTON);
  });
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_EQ(title, "Morvath Launcher ver(100)");
  EXPECT_EQ(status, Cp949("업데이트를 준비 중 입니다."));
  EXPECT_EQ(button, "CANCEL");
  EXPECT_TRUE(progressVisible);
  EXPECT_EQ(low, 0);
  EXPECT_EQ(high, 100);
  EXPECT_EQ(dialog.gameStarts, 0);
}

TEST_F(MainDialogTest, CancelWhileBusyKeepsTheDialogUntilTheWorkerHasEnded) {
  bool openAfterPresses = false;
  std::string statusFromWorker;
  ScriptedDialog dialog([&](ScriptedDialog& d) {
    // Button, Esc and Enter are all pressed while busy; each must leave the window open with
    // m_bCancel set to 1.
    d.Click(IDC_CANCEL_BUTTON);
    d.Send(WM_COMMAND, IDCANCEL);  // Esc
    d.Send(WM_COMMAND, IDOK);      // Enter
    openAfterPresses = ::IsWindow(d.Handle()) && d.m_bCancel == 1;
    // Reports from the worker are carried out on the UI thread.
    d.SetStatusText("checking");
    d.SetProgressPos(40);
    statusFromWorker = d.ItemText(IDC_STATUS);
    d.m_bBusy = 0;  // the worker ends without a message after a cancel
    d.Click(IDC_CANCEL_BUTTON);
  });
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_TRUE(openAfterPresses);
  EXPECT_EQ(statusFromWorker, "checking");
  EXPECT_EQ(dialog.m_strStatus, "checking");
  // Both the stored status text and the progress bar keep the worker's last report after the
  // dialog closes.
  EXPECT_EQ(dialog.m_Progress.GetPos(), 40);
  EXPECT_EQ(dialog.gameStarts, 0);
}

TEST_F(MainDialogTest, FailureShowsTextTwoAndCloses) {
  ScriptedDialog dialog([](ScriptedDialog& d) {
    d.SetProgressPos(70);
    d.m_bBusy = 0;
    // WM_UPDATE_DONE with lParam 1 reports failure: the status becomes the retry text and the
    // progress goes back from 70 to 0.
    d.Send(WM_UPDATE_DONE, 0, 1);
  });
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_EQ(dialog.m_strStatus, Cp949("업데이트 실패.다시 시도하여주십시요."));
  EXPECT_EQ(dialog.m_Progress.GetPos(), 0);
  EXPECT_EQ(dialog.gameStarts, 0);
}

TEST_F(MainDialogTest, SuccessStartsTheGame) {
  ScriptedDialog dialog([](ScriptedDialog& d) {
    d.m_bBusy = 0;
    // lParam 0 reports success, which starts the game exactly once.
    d.Send(WM_UPDATE_DONE, 0, 0);
  });
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_EQ(dialog.gameStarts, 1);
}

TEST_F(MainDialogTest, VersionMarkerOverridesTheSettings) {
  std::string folder;
  ASSERT_TRUE(launcher::ModuleFolder(folder));
  // Markers are consumed once here so that only 9 and 11 are present when the dialog runs.
  launcher::ConsumeVersionMarkers(folder);  // nothing left over from elsewhere
  { std::ofstream(folder + "9.ver") << ""; }
  { std::ofstream(folder + "11.ver") << ""; }
  ScriptedDialog dialog([](ScriptedDialog& d) {
    d.m_bBusy = 0;
    d.Click(IDC_CANCEL_BUTTON);
  });
  dialog.DoModal();
  // The dialog takes the lower marker, 9, as its version and deletes both files while it runs.
  EXPECT_EQ(dialog.GetVersion(), 9);
  EXPECT_FALSE(std::filesystem::exists(folder + "9.ver"));
  EXPECT_FALSE(std::filesystem::exists(folder + "11.ver"));
}

}  // namespace
