#pragma once
// Download progress: the transfer-rate window, the words of a progress report and the status line text.
#include <cstdint>
#include <string>

namespace update {

// Bytes per second are measured over the last completed window of more than 8 seconds.
struct RateWindow {
  uint32_t windowBytes = 0;   // bytes of the last completed window; 0 = no rate known yet
  uint32_t pendingBytes = 0;  // bytes since the current window began
  uint32_t windowStart = 0;   // tick count at which the current window began
};
constexpr uint32_t kRateWindowMs = 8000;

// Counts `bytes` received at tick `now`, closing the window when more than 8 s have passed.
void CountReceived(RateWindow& rate, uint32_t bytes, uint32_t now);

// The two words of one progress report, packed as the report message carries them:
// wParam = file index | file percent << 16, lParam = remaining minutes x 100 | total percent << 16.
struct ProgressWords {
  uint32_t wParam = 0;
  uint32_t lParam = 0;
};

// Every value is bounded: percentages to 0..100, the minutes to 0..65535 (0 = no rate yet), the index to
// 0..65535; a total or expected size of 0 or less counts as complete, never as a division by zero.
ProgressWords MakeProgress(int32_t index, int64_t fileReceived, int64_t fileExpected, int64_t totalReceived,
                           int64_t totalBytes, uint32_t rateWindowBytes);

// Decides which progress reports are sent: one only when what it shows changes, at most one per
// kMinReportIntervalMs, and each file's last one at once. Reading in large blocks and reporting this way keeps the
// transfer at the speed of the line; what the user sees is the same.
class ProgressGate {
 public:
  static constexpr uint32_t kMinReportIntervalMs = 50;
  // True when `words`, computed at tick `now`, are to be sent; a file's last report goes without waiting.
  bool Due(const ProgressWords& words, uint32_t now, bool lastOfFile);

 private:
  bool sent_ = false;
  ProgressWords last_;
  uint32_t lastTick_ = 0;
};

struct ProgressReport {
  int index = 0;
  int filePercent = 0;
  int minutesX100 = 0;
  int totalPercent = 0;
};
ProgressReport ReadProgress(uint32_t wParam, uint32_t lParam);

// The file name as the status line shows it: the part after its last '\', cut to 7 characters and "...".
std::string ShortName(const std::string& name);

// "%s (%d%%)" without a remaining time, "%s (%d%%) - Total %.2f min left..." with one.
std::string ProgressStatusText(const std::string& name, int filePercent, int minutesX100);

}  // namespace update
