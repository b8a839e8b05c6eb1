#pragma once
// The game options dialog (template 134): resolution, shadow quality, sound and effect switches, view
// distances, defaults, and a button that asks the window behind it to rebuild the game's pack. It keeps the
// options file "Quillmark.ini" of the install folder (version, login server address and port).
#include "platform/Dialog.h"

#include <cstdint>
#include <string>

constexpr int IDD_OPTION_DIALOG = 134;
constexpr int IDC_DEFAULT_BUTTON = 1003;
constexpr int IDC_RESOLUTION = 1004;
constexpr int IDC_SHADOW_LOW = 1005;
constexpr int IDC_SHADOW_MEDIUM = 1006;
constexpr int IDC_SHADOW_HIGH = 1007;
constexpr int IDC_SOUND_EFFECTS = 1008;
constexpr int IDC_BACKGROUND_MUSIC = 1009;
constexpr int IDC_HIT_EFFECTS = 1010;
constexpr int IDC_OBJECT_VIEW = 1011;
constexpr int IDC_OUTLINE = 1012;
constexpr int IDC_GRASS_VIEW = 1013;
constexpr int IDC_OPTIMIZE_BUTTON = 1014;

class CVoskOption : public ks::Dialog {
 public:
  // `owner`'s window becomes the dialog's parent when it is shown; registers itself with the application.
  explicit CVoskOption(ks::Window* owner);
  ~CVoskOption() override;

  INT_PTR DoModal();

  void SetDefaults();
  void OnBnClickedDefault() { SetDefaults(); }
  void OnBnClickedOptimize();

  // The options file of the main dialog's install folder, or of the configured one when no main dialog runs.
  std::string OptionsFilePath() const;

  char m_szServerAddress[256] = {};
  int32_t m_nServerPort = 0;
  ks::SubclassedWindow m_ObjectView;  // control 1011, range 0 to 10
  ks::SubclassedWindow m_Resolution;  // control 1004
  BOOL m_bSoundEffects = TRUE;
  BOOL m_bBackgroundMusic = TRUE;
  BOOL m_bHitEffects = TRUE;
  BOOL m_bOutline = TRUE;
  int32_t m_nShadowQuality = 1;      // 0 low, 1 medium, 2 high
  ks::SubclassedWindow m_GrassView;  // control 1013, range 1 to 5

 protected:
  bool OnInitDialog() override;
  void DoDataExchange(ks::DataExchange& dx) override;
  void OnOK() override;
  void OnCancel() override { EndDialog(IDCANCEL); }
  bool OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
  // Yes or No from the player; IDYES or IDNO.
  int AskYesNo(const char* text);

 private:
  void ReadOptionsFile();

  ks::Window* m_owner;
};

namespace launcher {
// The value of an options-file line: the text after its first "=", line end included; empty without "=".
std::string OptionValue(const char* line);
}  // namespace launcher
