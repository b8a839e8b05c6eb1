/*
 * Runs the game options dialog and keeps its options file, "Quillmark.ini" of the install folder.
 * The constructor registers the dialog with the application, and the destructor unregisters it
 * only while it is still the registered one. OnInitDialog fills the resolution list and the slider
 * ranges, then reads the server address and port from the options file. The file's folder comes
 * from the running main dialog, else from the launcher configuration. OnOK rewrites the whole file
 * with the version, address and port, and the Optimize button asks the owner window, after a Yes,
 * to rebuild the pack.
 */
#include "OptionDlg.h"

#include "LauncherApp.h"
#include "UpdaterDlg.h"
#include "WholeFile.h"
#include "config/LauncherConfig.h"

#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace {

// This file is compiled to code page 949.
constexpr const char* kResolutions[] = {"800 x 600 16bit", "800 x 600 32bit", "1024 x 768 16bit", "1024 x 768 32bit"};
constexpr const char* kOptimizeQuestion = "최적화 하는데 수 분의 시간이 걸립니다.\n계속 하시겠습니까?";

}  // namespace

namespace launcher {
// Everything after the first '=' is kept, including the newline fgets leaves, so "LPORT=3104\n"
// gives "3104\n"; atoi stops at that newline.
std::string OptionValue(const char* line) {
  const char* equals = std::strchr(line, '=');
  return equals != nullptr ? std::string(equals + 1) : std::string();
}
}  // namespace launcher

CVoskOption::CVoskOption(ks::Window* owner) : ks::Dialog(IDD_OPTION_DIALOG, nullptr), m_owner(owner) {
  theApp.m_pOptionDlg = this;
}

CVoskOption::~CVoskOption() {
  // Clears the application's pointer only when it still names this dialog, so a newer dialog's
  // registration is left alone.
  if (theApp.m_pOptionDlg == this) theApp.m_pOptionDlg = nullptr;
}

INT_PTR CVoskOption::DoModal() {
  // The parent is set just before the dialog is shown; without an owner the dialog has none.
  if (m_owner != nullptr) SetParentWindow(m_owner->Handle());
  return ks::Dialog::DoModal();
}

std::string CVoskOption::OptionsFilePath() const {
  std::string folder;
  if (theApp.m_pUpdaterDlg != nullptr) {
    folder = theApp.m_pUpdaterDlg->m_strInstallPath;
  } else {
    CLauncherConfig& config = CLauncherConfig::GetInstance();
    // A configuration that throws instead of naming the install folder falls back to the module
    // folder.
    try {
      folder = config.GetInstallPath();
    } catch (const std::exception&) {
      folder = config.GetModuleFolder();  // the registry does not say: the launcher's own folder
    }
  }
  // Trailing separators go first, so "C:\Game\" and "C:\Game" both give "C:\Game\Quillmark.ini".
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/'))
    folder.pop_back();
  return folder + "\\Quillmark.ini";
}

void CVoskOption::DoDataExchange(ks::DataExchange& dx) {
  dx.Control(IDC_OBJECT_VIEW, m_ObjectView);
  dx.Control(IDC_GRASS_VIEW, m_GrassView);
  dx.Control(IDC_RESOLUTION, m_Resolution);
  dx.Check(IDC_SOUND_EFFECTS, m_bSoundEffects);
  dx.Check(IDC_BACKGROUND_MUSIC, m_bBackgroundMusic);
  dx.Check(IDC_HIT_EFFECTS, m_bHitEffects);
  dx.Check(IDC_OUTLINE, m_bOutline);
  dx.Radio(IDC_SHADOW_LOW, m_nShadowQuality);
}

bool CVoskOption::OnInitDialog() {
  UpdateData(false);  // binds the controls
  // Inserts the four entries at positions 0 to 3 in table order, so index 0 is "800 x 600 16bit".
  for (int i = 0; i < 4; ++i)
    m_Resolution.Send(CB_INSERTSTRING, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(kResolutions[i]));
  m_ObjectView.Send(TBM_SETRANGE, FALSE, MAKELPARAM(0, 10));
  m_GrassView.Send(TBM_SETRANGE, FALSE, MAKELPARAM(1, 5));
  ReadOptionsFile();
  // Pushes the member values into the now-filled controls.
  UpdateData(false);
  return true;
}

// Line 0 is the version and is passed over; line 9 would hold the server address and line 10 its port; any
// other line ends the reading.
void CVoskOption::ReadOptionsFile() {
  FILE* file = std::fopen(OptionsFilePath().c_str(), "rt");
  if (file == nullptr) return;
  char line[256];
  // A line longer than 255 characters comes back in pieces, and each piece counts as its own line
  // number.
  for (int number = 0; std::fgets(line, sizeof line, file) != nullptr; ++number) {
    const std::string value = launcher::OptionValue(line);
    if (number == 0) continue;
    if (number == 9) {
      std::snprintf(m_szServerAddress, sizeof m_szServerAddress, "%s", value.c_str());
    } else if (number == 10) {
      m_nServerPort = std::atoi(value.c_str());
    } else {
      break;
    }
  }
  std::fclose(file);
}

void CVoskOption::OnOK() {
  UpdateData(true);
  // The version comes from the running main dialog, else from the configuration; a configuration
  // that throws gives 0.
  int32_t version = 0;
  if (theApp.m_pUpdaterDlg != nullptr) {
    version = theApp.m_pUpdaterDlg->GetVersion();
  } else {
    try {
      version = CLauncherConfig::GetInstance().GetInstalledVersion();
    } catch (const std::exception&) {
      version = 0;
    }
  }
  const std::string text = FormatStdString("version=%d\n", version) + "LIP=" + m_szServerAddress +
                           FormatStdString("LPORT=%d\n", m_nServerPort);
  // Written whole or not at all; when it cannot be written the dialog stays open.
  if (!launcher::WriteWholeFile(OptionsFilePath(), launcher::WithCrLf(text), true)) return;
  // The dialog closes only after the file was written.
  EndDialog(IDOK);
}

void CVoskOption::SetDefaults() {
  // Selects the first resolution and sets the sliders to 5 and 3, midpoints of their ranges 0 to
  // 10 and 1 to 5.
  m_Resolution.Send(CB_SETCURSEL, 0);
  m_ObjectView.Send(TBM_SETPOS, TRUE, 5);
  m_GrassView.Send(TBM_SETPOS, TRUE, 3);
  m_bSoundEffects = m_bBackgroundMusic = m_bHitEffects = m_bOutline = TRUE;
  m_nShadowQuality = 1;
  UpdateData(false);
}

// Shows a box with an empty caption; the result is MessageBoxA's.
int CVoskOption::AskYesNo(const char* text) { return ::MessageBoxA(m_hWnd, text, "", MB_YESNO); }

void CVoskOption::OnBnClickedOptimize() {
  if (AskYesNo(kOptimizeQuestion) != IDYES) return;
  // The request goes to the owner window, if any; SendMessageA returns only after that window has
  // handled WM_OPTIMIZE_PACK.
  HWND parent = ::GetWindow(m_hWnd, GW_OWNER);
  if (parent != nullptr) ::SendMessageA(parent, WM_OPTIMIZE_PACK, 0, 0);
}

bool CVoskOption::OnMessage(UINT msg, WPARAM wParam, LPARAM, LRESULT&) {
  // Only clicks of the Default and Optimize buttons are taken; returning false leaves any other
  // message unhandled here.
  if (msg != WM_COMMAND || HIWORD(wParam) != BN_CLICKED) return false;
  switch (LOWORD(wParam)) {
    case IDC_DEFAULT_BUTTON:
      OnBnClickedDefault();
      return true;
    case IDC_OPTIMIZE_BUTTON:
      OnBnClickedOptimize();
      return true;
  }
  return false;
}
