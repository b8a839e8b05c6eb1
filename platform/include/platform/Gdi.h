#pragma once
// Small GDI helpers for self-drawn controls.
#include <windows.h>

namespace ks {

void FillSolidRect(HDC dc, const RECT& rect, COLORREF colour);

// A GDI object deleted when the holder goes away.
template <typename Handle>
class GdiObject {
 public:
  explicit GdiObject(Handle handle = nullptr) : m_handle(handle) {}
  ~GdiObject() {
    if (m_handle != nullptr) ::DeleteObject(m_handle);
  }
  GdiObject(const GdiObject&) = delete;
  GdiObject& operator=(const GdiObject&) = delete;
  Handle Get() const { return m_handle; }

 private:
  Handle m_handle;
};

}  // namespace ks
