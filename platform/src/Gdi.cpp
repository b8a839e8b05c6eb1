#include "platform/Gdi.h"

namespace ks {

void FillSolidRect(HDC dc, const RECT& rect, COLORREF colour) {
  // ExtTextOut with an opaque rectangle and no text: the cheapest solid fill, no brush needed.
  const COLORREF previous = ::SetBkColor(dc, colour);
  ::ExtTextOutA(dc, 0, 0, ETO_OPAQUE, &rect, nullptr, 0, nullptr);
  ::SetBkColor(dc, previous);
}

}  // namespace ks
