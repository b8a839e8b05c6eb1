#pragma once
// The main dialog driven by a script on its own UI thread, with a fake patch-server connection.
#include "UpdaterDlg.h"
#include "config/LauncherConfig.h"

#include "net/PacketChannel.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace launcher_test {

using Bytes = std::vector<uint8_t>;

class FakeChannel : public PacketChannel {
 public:
  std::vector<Bytes> sent;
  std::deque<Bytes> incoming;
  int stops = 0;

  int Send(void* packet, int length) override {
    const auto* bytes = static_cast<const uint8_t*>(packet);
    sent.emplace_back(bytes, bytes + length);
    return 1;
  }
  bool PopReceived(SPacketSlot& slot) override {
    if (incoming.empty()) return false;
    const Bytes& packet = incoming.front();
    slot.length = static_cast<int32_t>(packet.size());
    std::memcpy(slot.data, packet.data(), std::min<size_t>(packet.size(), sizeof slot.data));
    incoming.pop_front();
    return true;
  }
  int Stop() override {
    ++stops;
    return 1;
  }
};

// Replies of the patch server: 85 (information) and 96 (one list packet).
inline void PutInt32(Bytes& packet, size_t offset, int32_t value) { std::memcpy(packet.data() + offset, &value, 4); }
inline void PutText(Bytes& packet, size_t offset, const std::string& text) {
  std::memcpy(packet.data() + offset, text.data(), text.size());
}

inline Bytes Reply85(int32_t version, int32_t fileCount, const std::string& host = "dl.example", int32_t port = 8080,
                     const std::string& code = "code", const std::string& subAddress = "/patch/") {
  Bytes packet(583, 0);
  packet[0] = 85;
  packet[2] = 583 & 0xFF;
  packet[3] = 583 >> 8;
  PutInt32(packet, 12, version);
  PutText(packet, 16, host);
  PutInt32(packet, 296, port);
  PutInt32(packet, 300, fileCount);
  PutText(packet, 304, code);
  PutText(packet, 329, subAddress);
  return packet;
}

inline Bytes List96() {
  Bytes packet(432, 0);
  packet[0] = 96;
  PutText(packet, 12, "Binaries\\a.dll");
  PutInt32(packet, 412, 10);
  return packet;
}

constexpr UINT kRunScript = WM_APP + 0x50;
constexpr UINT_PTR kGuardTimer = 0x7E57;
constexpr INT_PTR kLeftOpen = 77;

// The main dialog whose script runs on its own UI thread once it is up. The worker is not started by
// OnInitDialog (so the dialog is not busy); later starts are counted and "run" until the test ends.
class RoadDialog : public CVoskUpdaterDlg {
 public:
  using Script = std::function<void(RoadDialog&)>;
  RoadDialog(PacketChannel* channel, Script script) : m_script(std::move(script)) { m_pPatchServer = channel; }

  void StartGame() override {
    ++gameStarts;
    ks::Dialog::OnOK();
  }
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  bool Open() const { return ::IsWindowVisible(m_hWnd) != 0; }
  // Ends the dialog with kLeftOpen when nothing has closed it.
  void Finish() {
    if (Open()) EndDialog(kLeftOpen);
  }
  LRESULT Deliver(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0) { return Send(msg, wParam, lParam); }

  int gameStarts = 0;
  int workerStarts = 0;
  std::vector<std::string> messages;

 protected:
  bool StartWorker() override { return ++workerStarts > 1; }
  bool OnInitDialog() override {
    const bool result = CVoskUpdaterDlg::OnInitDialog();
    ::SetTimer(m_hWnd, kGuardTimer, 20000, nullptr);  // a hang ends the test instead of the run
    Post(kRunScript);
    return result;
  }
  bool OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
    if (msg == kRunScript) {
      m_script(*this);
      return true;
    }
    if (msg == WM_TIMER && wParam == kGuardTimer) {
      ADD_FAILURE() << "the dialog did not close";
      EndDialog(-2);
      return true;
    }
    return CVoskUpdaterDlg::OnMessage(msg, wParam, lParam, result);
  }

 private:
  Script m_script;
};

// Common controls and the main edition, as the launcher has them when its dialog comes up.
inline void PrepareMainDialog() {
  INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_PROGRESS_CLASS};
  ::InitCommonControlsEx(&controls);
  CLauncherConfig::GetInstance().SetupMainEdition(0);
}

}  // namespace launcher_test
