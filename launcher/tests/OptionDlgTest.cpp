// The options dialog under wine with a display: its template and controls, defaults, the options file,
// and the rebuild request to its parent, answered through the real confirmation box.
#include "LauncherApp.h"
#include "OptionDlg.h"
#include "UpdaterDlg.h"
#include "config/LauncherConfig.h"

#include "TestFolder.h"
#include "WindowTestSupport.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using launcher_test::Cp949;
using launcher_test::TestFolder;

// Private message, posted once initialization is done, that runs the script from inside the modal
// loop.
constexpr UINT kRunScript = WM_APP + 0x70;

// The window behind the dialog; counts the rebuild requests.
int g_optimizeRequests = 0;
// Counts the rebuild requests and answers each with 0; all other messages get default handling.
LRESULT CALLBACK ParentProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_OPTIMIZE_PACK) {
    ++g_optimizeRequests;
    return 0;
  }
  return ::DefWindowProcA(hwnd, msg, wParam, lParam);
}

// Owns m_hWnd and destroys it with the object. Each fixture builds one of these as the options
// dialog's owner.
struct ParentWindow : ks::Window {
  ParentWindow() {
    WNDCLASSA type = {};
    type.lpfnWndProc = ParentProc;
    type.hInstance = ::GetModuleHandleA(nullptr);
    type.lpszClassName = "KsOptionParent";
    ::RegisterClassA(&type);
    m_hWnd = ::CreateWindowExA(0, "KsOptionParent", "parent", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                               type.hInstance, nullptr);
  }
  ~ParentWindow() override { ::DestroyWindow(m_hWnd); }
};

class ScriptedOption : public CVoskOption {
 public:
  using Script = std::function<void(ScriptedOption&)>;
  ScriptedOption(ks::Window* owner, Script script) : CVoskOption(owner), m_script(std::move(script)) {}

  // Copies the text of entry index into a 64-character buffer; the four entries used here are
  // shorter.
  std::string ComboText(int index) const {
    char text[64] = {};
    ::SendDlgItemMessageA(m_hWnd, IDC_RESOLUTION, CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(text));
    return text;
  }
  LRESULT Item(int id, UINT msg, WPARAM wParam = 0, LPARAM lParam = 0) const {
    return ::SendDlgItemMessageA(m_hWnd, id, msg, wParam, lParam);
  }
  bool Checked(int id) const { return ::IsDlgButtonChecked(m_hWnd, id) == BST_CHECKED; }
  void Click(int id) { Item(id, BM_CLICK); }
  bool Open() const { return ::IsWindowVisible(m_hWnd) != 0; }
  void SetScript(Script script) { m_script = std::move(script); }
  HWND Window() const { return m_hWnd; }

 protected:
  // The base initialization fills the controls first. Posting instead of calling runs the script
  // only after WM_INITDIALOG has returned.
  bool OnInitDialog() override {
    const bool result = CVoskOption::OnInitDialog();
    Post(kRunScript);
    return result;
  }
  bool OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
    // Returning true keeps the private message away from the base class.
    if (msg == kRunScript) {
      m_script(*this);
      return true;
    }
    return CVoskOption::OnMessage(msg, wParam, lParam, result);
  }

 private:
  Script m_script;
};

// Answers the next message box of this thread with `answer` once it is up.
int g_answer = 0;
std::string g_boxText;
// Finds a visible "#32770" window other than the options dialog and records the text of its 0xFFFF
// control. It then posts the answer as a WM_COMMAND, as a button click would. Returning FALSE
// stops the enumeration.
BOOL CALLBACK FindBox(HWND window, LPARAM owner) {
  char type[16] = {};
  ::GetClassNameA(window, type, sizeof type);
  if (std::string(type) != "#32770" || window == reinterpret_cast<HWND>(owner) || !::IsWindowVisible(window))
    return TRUE;
  char text[256] = {};
  ::GetDlgItemTextA(window, 0xFFFF, text, sizeof text);
  g_boxText = text;
  ::PostMessageA(window, WM_COMMAND, g_answer, 0);
  return FALSE;
}
HWND g_dialog = nullptr;
void CALLBACK AnswerBox(HWND, UINT, UINT_PTR timer, DWORD) {
  // EnumThreadWindows fails once FindBox has stopped it, meaning a box was answered, so the timer
  // ends then. Until then it keeps firing every 50 ms.
  if (!::EnumThreadWindows(::GetCurrentThreadId(), FindBox, reinterpret_cast<LPARAM>(g_dialog)))
    ::KillTimer(nullptr, timer);
}
void ClickOptimizeAnswering(ScriptedOption& d, int answer) {
  g_answer = answer;
  g_dialog = d.Window();
  g_boxText.clear();
  ::SetTimer(nullptr, 0, 50, AnswerBox);
  d.Click(IDC_OPTIMIZE_BUTTON);
}

class OptionDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trackbar and progress classes must be registered before the dialog template creates
    // those controls.
    INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_BAR_CLASSES | ICC_PROGRESS_CLASS};
    ::InitCommonControlsEx(&controls);
    CLauncherConfig::GetInstance().SetupMainEdition(0);
    // The trailing backslash here differs from the paths set later without one; both are used to
    // write the options file.
    main.m_strInstallPath = folder.Path().string() + "\\";
    main.m_nInstalledVersion = 42;
    g_optimizeRequests = 0;
  }
  TestFolder folder{"ks_option_dialog"};
  ParentWindow parent;
  // theApp.m_pUpdaterDlg points at this object, which the first test asserts.
  CVoskUpdaterDlg main{nullptr};  // gives the install folder and the version; its window never opens
};

TEST_F(OptionDialog, ControlsDefaultsFileAndRebuildRequest) {
  ASSERT_EQ(theApp.m_pUpdaterDlg, &main);
  bool checked = false;
  ScriptedOption dialog(&parent, [&](ScriptedOption& d) {
    // The checks run before the loop would go idle and show the dialog, so it is shown here.
    d.Show(SW_SHOW);  // the modal loop would show it once its queue is empty
    // The template and the state a showing starts with.
    EXPECT_EQ(d.Text(), Cp949("옵션"));
    ASSERT_EQ(d.Item(IDC_RESOLUTION, CB_GETCOUNT), 4);
    const char* texts[] = {"800 x 600 16bit", "800 x 600 32bit", "1024 x 768 16bit", "1024 x 768 32bit"};
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(d.ComboText(i), texts[i]);
    EXPECT_EQ(d.Item(IDC_RESOLUTION, CB_GETCURSEL), CB_ERR);
    for (int id : {IDC_SOUND_EFFECTS, IDC_BACKGROUND_MUSIC, IDC_HIT_EFFECTS, IDC_OUTLINE})
      EXPECT_TRUE(d.Checked(id)) << id;
    EXPECT_FALSE(d.Checked(IDC_SHADOW_LOW));
    EXPECT_TRUE(d.Checked(IDC_SHADOW_MEDIUM));
    EXPECT_FALSE(d.Checked(IDC_SHADOW_HIGH));
    EXPECT_EQ(d.Item(IDC_OBJECT_VIEW, TBM_GETRANGEMIN), 0);
    EXPECT_EQ(d.Item(IDC_OBJECT_VIEW, TBM_GETRANGEMAX), 10);
    EXPECT_EQ(d.Item(IDC_GRASS_VIEW, TBM_GETRANGEMIN), 1);
    EXPECT_EQ(d.Item(IDC_GRASS_VIEW, TBM_GETRANGEMAX), 5);
    // Lets the dialog paint before the screenshot is taken.
    ks::test::PumpMessages(300);
    EXPECT_TRUE(ks::test::SaveScreenshot(d.Window(), "option_dialog.png"));

    // The player's choices, then the defaults back.
    d.Click(IDC_SHADOW_HIGH);
    ::CheckDlgButton(d.Window(), IDC_OUTLINE, BST_UNCHECKED);
    // Copies the controls into the members: high shadow is 2.
    d.UpdateData(true);
    EXPECT_EQ(d.m_nShadowQuality, 2);
    EXPECT_FALSE(d.m_bOutline);
    // The defaults are resolution 0, object view 5, grass 3, outline on and medium shadow.
    d.Click(IDC_DEFAULT_BUTTON);
    EXPECT_EQ(d.Item(IDC_RESOLUTION, CB_GETCURSEL), 0);
    EXPECT_EQ(d.Item(IDC_OBJECT_VIEW, TBM_GETPOS), 5);
    EXPECT_EQ(d.Item(IDC_GRASS_VIEW, TBM_GETPOS), 3);
    EXPECT_TRUE(d.Checked(IDC_OUTLINE));
    EXPECT_TRUE(d.Checked(IDC_SHADOW_MEDIUM));
    EXPECT_FALSE(d.Checked(IDC_SHADOW_HIGH));

    // No sends nothing; Yes sends one request and returns after the parent handled it.
    ClickOptimizeAnswering(d, IDNO);
    EXPECT_EQ(g_boxText, Cp949("최적화 하는데 수 분의 시간이 걸립니다.\n계속 하시겠습니까?"));
    EXPECT_EQ(g_optimizeRequests, 0);
    ClickOptimizeAnswering(d, IDYES);
    EXPECT_EQ(g_optimizeRequests, 1);

    // OK where the file cannot be written keeps the dialog open.
    main.m_strInstallPath = folder.Path().string() + "\\missing";
    d.Click(IDOK);
    EXPECT_TRUE(d.Open());
    // Restored without a trailing backslash.
    main.m_strInstallPath = folder.Path().string();
    checked = true;
    d.Click(IDOK);
  });
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_TRUE(checked);
  EXPECT_EQ(g_optimizeRequests, 1);
  // The version comes from main; the server address is empty and the port is 0.
  EXPECT_EQ(folder.Read("Quillmark.ini"), "version=42\r\nLIP=LPORT=0\r\n");
  // The failed OK attempt did not create the folder.
  EXPECT_FALSE(folder.Exists("missing"));
}

TEST_F(OptionDialog, ChoicesKeptBetweenShowingsExceptResolutionAndSliders) {
  ScriptedOption dialog(&parent, [](ScriptedOption& d) {
    d.Click(IDC_DEFAULT_BUTTON);
    d.Click(IDC_SHADOW_HIGH);
    d.Click(IDC_OUTLINE);  // off
    d.Click(IDOK);
  });
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_EQ(dialog.m_nShadowQuality, 2);
  EXPECT_FALSE(dialog.m_bOutline);
  // The same object shown again: its members come back into fresh controls.
  dialog.SetScript([](ScriptedOption& d) {
    EXPECT_TRUE(d.Checked(IDC_SHADOW_HIGH));
    EXPECT_FALSE(d.Checked(IDC_SHADOW_MEDIUM));
    EXPECT_FALSE(d.Checked(IDC_OUTLINE));
    EXPECT_TRUE(d.Checked(IDC_SOUND_EFFECTS));
    EXPECT_EQ(d.Item(IDC_RESOLUTION, CB_GETCURSEL), CB_ERR);
    EXPECT_EQ(d.Item(IDC_RESOLUTION, CB_GETCOUNT), 4);
    EXPECT_EQ(d.Item(IDC_GRASS_VIEW, TBM_GETRANGEMIN), 1);
    d.Click(IDCANCEL);
  });
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
}

TEST_F(OptionDialog, TheReaderStopsAtTheSecondLine) {
  // The file has an LIP on its second line, and another LIP and an LPORT after eight more lines.
  std::string file = "version=7\r\nLIP=10.0.0.1\r\n";
  for (int line = 2; line < 9; ++line)
    file += "x=" + std::to_string(line) + "\r\n";
  file += "LIP=10.0.0.9\r\nLPORT=4000\r\n";
  folder.Write("Quillmark.ini", file);
  ScriptedOption dialog(&parent, [](ScriptedOption& d) {
    // Neither LIP reaches the member, and the port stays 0.
    EXPECT_STREQ(d.m_szServerAddress, "");
    EXPECT_EQ(d.m_nServerPort, 0);
    d.Click(IDCANCEL);
  });
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  // Returns everything after the first '=', including a trailing newline, or "" when there is no
  // '='.
  EXPECT_EQ(launcher::OptionValue("LIP=1.2.3.4\n"), "1.2.3.4\n");
  EXPECT_EQ(launcher::OptionValue("no value here\n"), "");
  EXPECT_EQ(launcher::OptionValue("a=b=c"), "b=c");
}

TEST_F(OptionDialog, WorksWithoutAMainDialog) {
  // The configured install folder (this program's) and version stand in.
  CVoskUpdaterDlg* saved = theApp.m_pUpdaterDlg;
  // With no main dialog, the configured installed version and this program's folder are used.
  theApp.m_pUpdaterDlg = nullptr;
  ScriptedOption dialog(nullptr, [](ScriptedOption& d) { d.Click(IDOK); });
  EXPECT_EQ(dialog.DoModal(), IDOK);
  std::string module;
  launcher::ModuleFolder(module);
  const std::string path = module + "Quillmark.ini";
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  in.close();
  ::DeleteFileA(path.c_str());
  const int version = CLauncherConfig::GetInstance().GetInstalledVersion();
  EXPECT_EQ(bytes, "version=" + std::to_string(version) + "\r\nLIP=LPORT=0\r\n");
  // Restores the pointer for the tests that follow.
  theApp.m_pUpdaterDlg = saved;
}

}  // namespace
