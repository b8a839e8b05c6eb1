// The update road of the main dialog, run on its worker thread: version check, download, version store,
// self-update and game start.
#include "LauncherApp.h"
#include "UpdaterDlg.h"

unsigned CVoskUpdaterDlg::UpdateThreadProc(void* param)
{
    auto* dialog = static_cast<CVoskUpdaterDlg*>(param);
    // No update road yet: the worker ends at once and the dialog waits for the button.
    dialog->m_bBusy = 0;
    return 0;
}

int32_t CVoskUpdaterDlg::CheckVersion() { return -100; }

bool CVoskUpdaterDlg::DownloadPatches() { return false; }

bool CVoskUpdaterDlg::DownloadFile(const std::string&, const std::string&, int32_t, int32_t, CVoskUpdaterDlg*, int)
{
    return false;
}

bool CVoskUpdaterDlg::SaveVersion(int32_t) { return false; }

void CVoskUpdaterDlg::WriteIniVersion() {}

void CVoskUpdaterDlg::WriteIniVersionText(const std::string&) {}

void CVoskUpdaterDlg::StartSelfUpdate(const std::string&, const std::string&) {}

void CVoskUpdaterDlg::StartGame() { ks::Dialog::OnOK(); }

LRESULT CVoskUpdaterDlg::OnUpdateProgress(WPARAM, LPARAM) { return 0; }
