// The agreement and server selection dialogs run modally under wine; each test acts on the open dialog from a
// timer inside its modal loop, as a player would, and saves a screenshot of it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "AgreementDlg.h"
#include "EditionResources.h"
#include "LauncherApp.h"
#include "SelectServerDlg.h"
#include "WindowTestSupport.h"
#include "config/LauncherConfig.h"
#include "pack/sfile_system.h"

namespace {

// Holds the open dialog's handle, set once the test's callback runs and cleared after DoModal
// returns. It is the guard timer's only way to reach the dialog.
HWND g_modal = nullptr;

// A dialog still open long after its test acted is ended, so that a failing test cannot hang.
void CALLBACK EndForgottenDialog(HWND, UINT, UINT_PTR timer, DWORD) {
  ::KillTimer(nullptr, timer);
  // The result -99 marks a dialog ended by the guard, so a test that checks the result sees
  // neither IDOK nor IDCANCEL.
  if (g_modal != nullptr && ::IsWindow(g_modal)) ::EndDialog(g_modal, -99);
}

// Runs `dialog` modally; `whileOpen` gets its window once it is up and ends it.
template <typename Dialog>
INT_PTR RunModal(Dialog& dialog, const std::function<void(HWND)>& whileOpen) {
  // This must be set up before DoModal, which blocks in the dialog's own modal loop. The callback
  // runs inside that loop once Handle() gives a window.
  ks::test::RunWhenShown([&dialog] { return dialog.Handle(); },
                         [&dialog, &whileOpen] {
                           // Pumping first lets the dialog finish creating and painting its
                           // controls before the test acts.
                           ks::test::PumpMessages(200);
                           g_modal = dialog.Handle();
                           whileOpen(g_modal);
                         },
                         300);
  // A timer with no window fires through the modal loop's dispatch. If the test never ends the
  // dialog, it ends after 30 seconds.
  const UINT_PTR guard = ::SetTimer(nullptr, 0, 30000, &EndForgottenDialog);
  const INT_PTR result = dialog.DoModal();
  ::KillTimer(nullptr, guard);
  g_modal = nullptr;
  return result;
}

// Sends BN_CLICKED with the control's handle in lParam, as a real click would; SendMessage runs
// the handler before returning.
void Click(HWND dialog, int id) {
  ::SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(dialog, id)));
}

// A scratch folder under the temporary folder, removed afterwards.
class ScratchFolder {
 public:
  explicit ScratchFolder(const char* name) {
    char temp[MAX_PATH];
    ::GetTempPathA(MAX_PATH, temp);
    // The process id in the name keeps concurrent test processes apart, and any leftover from an
    // earlier run is removed first.
    m_path = std::string(temp) + name + std::to_string(::GetCurrentProcessId());
    std::filesystem::remove_all(m_path);
    std::filesystem::create_directories(m_path);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::filesystem::remove_all(m_path, ignored);
  }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

// "tvl.cvf" in `folder` holding the agreement table.
void WriteAgreementPack(const std::string& folder, const std::string& table) {
  // Creates the pack, then builds data\textdata\ChinaAgreement.csv inside it; every step must
  // return 1.
  SFileSystem pack;
  const std::string path = folder + "\\tvl.cvf";
  ASSERT_EQ(pack.Create(path.c_str()), 1);
  ASSERT_EQ(pack.Open(path.c_str()), 1);
  ASSERT_EQ(pack.MakeDir("data"), 1);
  ASSERT_EQ(pack.ChangeDir("data"), 1);
  ASSERT_EQ(pack.MakeDir("textdata"), 1);
  ASSERT_EQ(pack.ChangeDir("textdata"), 1);
  ASSERT_EQ(pack.AddFile("ChinaAgreement.csv", table.data(), static_cast<int>(table.size())), 1);
  pack.Close();
}

// The table has three header lines, a ';' comment line that is skipped, and ten text rows. An
// empty line then ends the text, so the line after it never appears.
const char kTenRows[] =
    "Agreement\tv1\r\nheader two\r\nheader three\r\n"
    "First paragraph of the agreement.\r\n; a comment line\r\nSecond paragraph.\r\nThird.\r\nFourth.\r\nFifth.\r\n"
    "Sixth.\r\nSeventh.\r\nEighth.\r\nNinth.\r\nTenth and last.\r\n\r\nAfter the end: never shown.\r\n";

TEST(AgreementDialog, ShowsThePackTextScrollsAndCancels) {
  ScratchFolder folder("ks_agreement");
  WriteAgreementPack(folder.Path(), kTenRows);
  SFileSystem pack;
  CAgreementDlg dialog(nullptr);
  dialog.m_pFileSystem = &pack;
  std::strncpy(dialog.m_szInstallPath, folder.Path().c_str(), sizeof(dialog.m_szInstallPath) - 1);

  const INT_PTR result = RunModal(dialog, [&](HWND window) {
    // Ten rows, First through Tenth; headers[0] is the first line's text before its tab.
    EXPECT_EQ(g_AgreementRows.rows.size(), 10u);
    EXPECT_EQ(g_AgreementRows.headers[0], "Agreement");
    EXPECT_GT(g_AgreementRows.lineHeight, 0);
    // Ten rows with nine shown leave a single scroll step, so the largest position is 1.
    EXPECT_EQ(dialog.ScrollBar().RangeMax(), 1);
    RECT rect;
    ::GetWindowRect(window, &rect);
    EXPECT_EQ(rect.right - rect.left, 630);
    EXPECT_EQ(rect.bottom - rect.top, 290);
    // A point well inside the client area answers HTCAPTION.
    EXPECT_EQ(::SendMessageA(window, WM_NCHITTEST, 0, MAKELPARAM(rect.left + 300, rect.top + 100)), HTCAPTION)
        << "the whole window drags";
    ks::test::PumpMessages(300);
    EXPECT_TRUE(ks::test::SaveNamedScreenshot(window, "agreement_dialog.png"));
    // ScrollDown(false) moves the position by one step.
    dialog.ScrollBar().ScrollDown(false);
    EXPECT_EQ(dialog.ScrollBar().Position(), 1) << "rows 2 to 10 shown";
    Click(window, IDCANCEL);
  });
  EXPECT_EQ(result, IDCANCEL);
  // g_AgreementRows is shared and is emptied when the dialog closes; the pack must be closed too.
  EXPECT_TRUE(g_AgreementRows.rows.empty()) << "rows freed when the window goes";
  EXPECT_FALSE(pack.IsOpen());
}

// In the pack a line holding only a line feed ends the text, unlike in the file beside the program; a line too
// long for the reader is still passed over.
TEST(AgreementDialog, ALoneLineFeedInThePackEndsTheText) {
  ScratchFolder folder("ks_agreement_lf");
  // The "\r\n\n" produces a line holding only a line feed, after "Two.".
  WriteAgreementPack(folder.Path(), "h1\r\nh2\r\nh3\r\nOne.\r\n; comment\r\n" + std::string(1100, 'x') +
                                        "\r\nTwo.\r\n\nAfter the end.\r\n");
  SFileSystem pack;
  HWND window = ::CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  // The static loader needs only a window handle, so a plain hidden popup stands in for the
  // dialog.
  EXPECT_EQ(CAgreementDlg::LoadTextFromPack(window, nullptr, &pack, folder.Path().c_str()), 1);
  // The result keeps "One." and "Two.": the header lines, the comment and the 1100-character line
  // are passed over, and the lone line feed stops reading.
  EXPECT_EQ(g_AgreementRows.rows, (std::vector<std::u16string>{u"One.", u"Two."}));
  EXPECT_FALSE(pack.IsOpen());
  ::DestroyWindow(window);
}

TEST(AgreementDialog, WithoutAPackShowsNoTextAndOkEnds) {
  SFileSystem pack;
  CAgreementDlg dialog(nullptr);
  dialog.m_pFileSystem = &pack;
  // With no such folder no pack opens, so there are no rows and the largest scroll position is 0.
  std::strcpy(dialog.m_szInstallPath, "C:\\no such folder");
  const INT_PTR result = RunModal(dialog, [&](HWND window) {
    EXPECT_TRUE(g_AgreementRows.rows.empty());
    EXPECT_EQ(dialog.ScrollBar().RangeMax(), 0);
    Click(window, IDOK);
  });
  EXPECT_EQ(result, IDOK);
}

TEST(AgreementDialog, FileBesideTheProgramReadsTheSameLayout) {
  std::string folder;
  // The folder is joined to the file name with no separator, so ModuleFolder must return it with a
  // trailing one.
  ASSERT_TRUE(launcher::ModuleFolder(folder));
  const std::string file = folder + "ChinaAgreement.dat";
  // Read in text mode: the empty line arrives as a lone "\n" and is skipped; a line that starts with a tab ends.
  std::ofstream(file) << "h1\nh2\nh3\n; comment\nOne.\n\nTwo.\n\tend\nThree.\n";
  HWND window = ::CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(CAgreementDlg::LoadTextFile(window, nullptr), 1);
  EXPECT_EQ(g_AgreementRows.rows, (std::vector<std::u16string>{u"One.", u"Two."}));
  std::filesystem::remove(file);
  // Once the file is removed, the loader returns 0.
  EXPECT_EQ(CAgreementDlg::LoadTextFile(window, nullptr), 0);
  ::DestroyWindow(window);
}

class ServerDialogTest : public ::testing::Test {
 protected:
  // The default disabled = -1 matches no index, so every server is enabled. The loop also stops at
  // kMaxServers, so a larger count never writes past the table.
  void Fill(int count, int disabled = -1) {
    dialog.m_nServerCount = count;
    for (int i = 0; i < count && i < CSelectServerDlg::kMaxServers; ++i) {
      const std::string name = "Server " + std::to_string(i + 1);
      std::strcpy(dialog.m_Servers[i].name, name.c_str());
      dialog.m_Servers[i].enabled = i == disabled ? 0 : 1;
    }
    // Records each address instead of opening a page, so the homepage test can inspect it.
    dialog.m_openPage = [this](const std::string& address) { opened.push_back(address); };
  }
  // A click on shown row `row` of the server list.
  void ClickRow(int row) {
    HWND list = dialog.ServerList().Handle();
    // 5 of margin, plus 20 per row, plus 10 to land in the row's middle.
    const LPARAM at = MAKELPARAM(50, 5 + row * 20 + 10);
    ::SendMessageA(list, WM_LBUTTONDOWN, MK_LBUTTON, at);
    ::SendMessageA(list, WM_LBUTTONUP, 0, at);
  }

  CSelectServerDlg dialog;
  std::vector<std::string> opened;
};

TEST_F(ServerDialogTest, DisabledServerCannotBeChosenAndTheChosenIndexComesBack) {
  Fill(3, 1);
  const INT_PTR result = RunModal(dialog, [&](HWND window) {
    EXPECT_EQ(dialog.ServerList().ItemCount(), 3);
    EXPECT_FALSE(dialog.ServerList().CanScroll());
    ClickRow(1);
    Click(window, IDC_SERVER_CONNECT);
    // Connect on the disabled row 1 leaves the dialog open.
    EXPECT_TRUE(::IsWindowVisible(window)) << "a disabled server is not connected";
    ClickRow(2);
    ks::test::PumpMessages(300);
    EXPECT_TRUE(ks::test::SaveNamedScreenshot(window, "server_dialog.png"));
    Click(window, IDC_SERVER_CONNECT);
  });
  // DoModal returns the chosen server's index: row 2.
  EXPECT_EQ(result, 2);
}

TEST_F(ServerDialogTest, ConnectAtOnceChoosesTheFirstServer) {
  Fill(2);
  // With no row clicked, connect chooses index 0.
  EXPECT_EQ(RunModal(dialog, [&](HWND window) { Click(window, IDC_SERVER_CONNECT); }), 0);
}

TEST_F(ServerDialogTest, ThumbFromSevenServersAndNoMoreThanTen) {
  Fill(7);
  RunModal(dialog, [&](HWND window) {
    EXPECT_TRUE(dialog.ServerList().CanScroll());
    Click(window, IDCANCEL);
  });
  CSelectServerDlg many;
  // A count of 25 exceeds kMaxServers, and every name fills its field with no terminator. The list
  // must still show exactly kMaxServers items.
  many.m_nServerCount = 25;  // more than the table holds
  for (SServerInfo& server : many.m_Servers)
    std::memset(server.name, 'x', sizeof(server.name));  // no terminator inside the name
  RunModal(many, [&](HWND window) {
    EXPECT_EQ(many.ServerList().ItemCount(), CSelectServerDlg::kMaxServers);
    Click(window, IDCANCEL);
  });
}

TEST_F(ServerDialogTest, ResultsOtherThanAServerCannotBeMistakenForOne) {
  Fill(3);
  // Cancel and OK both return kResultNoChoice, and Close returns kResultClosed; the test checks
  // both values against server indexes.
  EXPECT_EQ(RunModal(dialog, [&](HWND window) { Click(window, IDCANCEL); }), CSelectServerDlg::kResultNoChoice);
  EXPECT_EQ(RunModal(dialog, [&](HWND window) { Click(window, IDOK); }), CSelectServerDlg::kResultNoChoice);
  EXPECT_EQ(RunModal(dialog, [&](HWND window) { Click(window, IDC_SERVER_CLOSE); }), CSelectServerDlg::kResultClosed);
  MSG quit;
  // Removing the WM_QUIT here also keeps it from ending a later message loop in this process.
  EXPECT_TRUE(::PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "CLOSE also asks the program to quit";
}

TEST_F(ServerDialogTest, HomepageOpensTheRightsPageWithTheDefaultHandler) {
  CLauncherConfig& config = CLauncherConfig::GetInstance();
  // The configuration is a shared instance, so the Japan edition is switched back to the default
  // at the end.
  config.SetupJapanEdition(0);
  Fill(1);
  RunModal(dialog, [&](HWND window) {
    Click(window, IDC_SERVER_HOMEPAGE);
    Click(window, IDCANCEL);
  });
  ASSERT_EQ(opened.size(), 1u);
  // The expected address is the home page URL without its last character, followed by
  // "/right.asp".
  EXPECT_EQ(opened[0], config.GetHomePageUrl().substr(0, config.GetHomePageUrl().size() - 1) + "/right.asp");
  config.SetDefaultEdition();
}

}  // namespace
