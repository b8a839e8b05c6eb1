#pragma once
// Window regions from bitmaps: every run of wanted pixels of a row becomes a one-pixel-high rectangle.
#include <windows.h>

#include <cstdint>

// Tells whether a pixel belongs to the region; `pixel` is 0x00RRGGBB (the byte order of a 32-bit DIB).
using PixelTest = bool (*)(uint32_t pixel, const void* context);

// The region of the pixels of `bitmap` that `wanted` accepts, or null when there is none (or no bitmap, or
// the memory for the scan cannot be had).
HRGN RegionFromBitmapRuns(HBITMAP bitmap, PixelTest wanted, const void* context);

// Mode 1: the pixels whose red, green or blue differ from `key`; mode 0: the pixels exactly of colour `key`.
HRGN BitmapToRegion(HBITMAP bitmap, COLORREF key, int mode);
