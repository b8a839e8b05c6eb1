/*
 * Measures the transfer rate, packs and unpacks the two words of a progress report, and formats
 * the status line. CountReceived feeds a RateWindow during the download; MakeProgress turns byte
 * counts and the window's rate into words; ProgressGate filters them; ReadProgress and
 * ProgressStatusText turn received words back into text.
 */
#include "Progress.h"

#include <algorithm>
#include <cstdio>

namespace update {

void CountReceived(RateWindow& rate, uint32_t bytes, uint32_t now) {
  rate.pendingBytes += bytes;
  // Unsigned subtraction keeps the elapsed time right when the tick count wraps. An empty window
  // leaves the previous rate in place.
  if (now - rate.windowStart > kRateWindowMs) {
    if (rate.pendingBytes != 0) rate.windowBytes = rate.pendingBytes;
    rate.pendingBytes = 0;
    rate.windowStart = now;
  }
}

namespace {

uint32_t Percent(int64_t part, int64_t whole) {
  // Truncates: 1 of 3 bytes gives 33.
  if (whole <= 0) return 100;
  if (part <= 0) return 0;
  double p = static_cast<double>(part) / static_cast<double>(whole) * 100.0;
  return static_cast<uint32_t>(std::min(p, 100.0));
}

}  // namespace

ProgressWords MakeProgress(int32_t index, int64_t fileReceived, int64_t fileExpected, int64_t totalReceived,
                           int64_t totalBytes, uint32_t rateWindowBytes) {
  uint32_t idx = static_cast<uint32_t>(std::clamp<int32_t>(index, 0, 0xFFFF));
  uint32_t filePercent = Percent(fileReceived, fileExpected);
  uint32_t totalPercent = Percent(totalReceived, totalBytes);
  uint32_t minutes = 0;
  if (rateWindowBytes != 0 && totalBytes > totalReceived) {
    // The window spans a little over 8 s, so its bytes divided by 8 approximate bytes per second.
    // For 800000 bytes that is 100000 B/s; 6000000 bytes left give 60 s, 1 minute, so 100 is
    // stored.
    double bytesPerSecond = rateWindowBytes / 8.0;
    double m = static_cast<double>(totalBytes - totalReceived) / bytesPerSecond / 60.0 * 100.0;
    minutes = static_cast<uint32_t>(std::min(m, 65535.0));
  }
  return {idx | filePercent << 16, minutes | totalPercent << 16};
}

bool ProgressGate::Due(const ProgressWords& words, uint32_t now, bool lastOfFile) {
  const bool changed = !sent_ || words.wParam != last_.wParam || words.lParam != last_.lParam;
  // A file's last report skips only the interval, never the change test; unsigned subtraction
  // handles tick wrap.
  if (!changed || (!lastOfFile && now - lastTick_ < kMinReportIntervalMs)) return false;
  sent_ = true;
  last_ = words;
  lastTick_ = now;
  return true;
}

ProgressReport ReadProgress(uint32_t wParam, uint32_t lParam) {
  ProgressReport r;
  r.index = static_cast<int>(wParam & 0xFFFF);
  // Percentages above 100 from a malformed word are capped.
  r.filePercent = std::min<int>(wParam >> 16 & 0xFFFF, 100);
  r.minutesX100 = static_cast<int>(lParam & 0xFFFF);
  r.totalPercent = std::min<int>(lParam >> 16 & 0xFFFF, 100);
  return r;
}

std::string ShortName(const std::string& name) {
  size_t slash = name.rfind('\\');
  std::string shown = slash == std::string::npos ? name : name.substr(slash + 1);
  // "data\texture.pak" shows as "texture...".
  if (shown.size() > 7) shown = shown.substr(0, 7) + "...";
  return shown;
}

std::string ProgressStatusText(const std::string& name, int filePercent, int minutesX100) {
  char text[160];
  std::string shown = ShortName(name);
  // Zero stands for no known rate; 150 prints as "1.50 min".
  if (minutesX100 == 0)
    std::snprintf(text, sizeof text, "%s (%d%%)", shown.c_str(), filePercent);
  else
    std::snprintf(text, sizeof text, "%s (%d%%) - Total %.2f min left...", shown.c_str(), filePercent,
                  minutesX100 / 100.0);
  return text;
}

}  // namespace update
