#pragma once
// The drawn status elements of the edition windows: a text line, a bitmap progress bar and an icon chosen from a
// strip of ten images. The window thread sets and draws them.
#include <windows.h>
// after windows.h
#include <commctrl.h>

#include <string>

struct STextLabel {
  RECT rect = {};
  HWND owner = nullptr;
  std::string text;
  int rightAlign = 0;

  // Stores `value` and invalidates the rectangle without erasing, unless the label already shows it.
  void SetText(const std::string& value);
  void Draw(HDC dc) const;
};

struct SImageProgress {
  RECT rect = {};
  HWND owner = nullptr;
  HBITMAP bar = nullptr;
  float shown = 1.0f;
  float target = 0.0f;

  SImageProgress() = default;
  ~SImageProgress();
  SImageProgress(const SImageProgress&) = delete;
  SImageProgress& operator=(const SImageProgress&) = delete;

  void LoadBitmap(UINT resourceId);
  // The bar image from its left edge, as wide as the rectangle times the shown value (at most 1).
  void Draw(HDC dc) const;
  void SetShown(float value);
  void SetBoth(float value);
  void SetTarget(float value) { target = value; }
  // One step of the animation towards the target.
  void Step();

 private:
  void Invalidate() const;
};

struct SIconStrip {
  RECT rect = {};  // left and top: where the image is drawn
  HWND owner = nullptr;
  HIMAGELIST images = nullptr;
  BYTE index = 0;

  SIconStrip() = default;
  ~SIconStrip();
  SIconStrip(const SIconStrip&) = delete;
  SIconStrip& operator=(const SIconStrip&) = delete;

  // Ten images side by side, magenta transparent; false when the bitmap cannot be loaded.
  bool Load(UINT resourceId);
  void Draw(HDC dc) const;
};
