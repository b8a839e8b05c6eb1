/*
 * Loads the agreement text from a pack entry or from a plain file beside the program, wraps it
 * into rows in one global store, and draws a skinned dialog over those rows. Each loader first
 * empties g_AgreementRows and then hands LoadRows a line source. LoadRows reads three header
 * lines, measures text with the given font and passes each paragraph to WrapParagraph.
 * OnInitDialog creates the font before it loads, because wrapping measures with that font, and it
 * sizes the scroll bar from the row count. DrawText renders the nine visible rows, starting at the
 * scroll position, into the back buffer. WM_PAINT only copies that buffer, and WM_DESTROY frees
 * the rows.
 */
#include "AgreementDlg.h"

#include <windowsx.h>

#include <cstdio>
#include <functional>

#include "AgreementText.h"
#include "EditionResources.h"
#include "LauncherApp.h"
#include "PackLines.h"
#include "pack/sfile_system.h"
#include "platform/App.h"

// LoadRows fills this store and DrawText reads it, so it holds the text of one load at a time.
AgreementRows g_AgreementRows;

namespace {
// The back buffer is filled with this colour before the background bitmap is drawn over it.
constexpr COLORREF kMagenta = RGB(255, 0, 255);
constexpr SIZE kWindowSize = {630, 290};
constexpr RECT kScrollBarRect = {613, 24, 628, 216};
constexpr RECT kScrollInner = {2, 1, 14, 190};
// Only this rectangle is invalidated when DrawText(true) redraws for a scroll.
constexpr RECT kTextArea = {19, 68, 601, 215};
constexpr POINT kTextOrigin = {40, 75};
constexpr POINT kOkPosition = {75, 240};
constexpr POINT kCancelPosition = {434, 240};
// The fgets buffer size: a longer line arrives in pieces, and each piece is classified as a line
// of its own.
constexpr int kLineBytes = 1024;
constexpr const char* kPackEntry = "\\data\\textdata\\ChinaAgreement.csv";

// The next line of a source, or null at its end.
using NextLine = std::function<const char*()>;

// Converts with the system ANSI code page into a buffer of kMaxParagraphChars units. When
// MultiByteToWideChar returns 0 the result is empty, for example when the text needs more units
// than that.
std::u16string FromAnsi(const std::string& text) {
  std::u16string wide(ks::agreement::kMaxParagraphChars, u'\0');
  const int units = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                          reinterpret_cast<wchar_t*>(wide.data()), static_cast<int>(wide.size()));
  wide.resize(units > 0 ? static_cast<size_t>(units) : 0);
  return wide;
}

// Reads the headers and the paragraphs of a source and wraps them with `font` as the dialog draws them.
void LoadRows(HWND window, HFONT font, const NextLine& next) {
  AgreementRows& store = g_AgreementRows;
  // Resetting here means a source with fewer than three lines leaves no rows and a lineHeight of
  // 0.
  store = AgreementRows();
  for (std::string& header : store.headers) {
    const char* line = next();
    if (line == nullptr) return;
    header = ks::agreement::CutAtLineEnd(line);
  }
  HDC dc = ::GetDC(window);
  // With a null font the text is measured in the DC's default font.
  HGDIOBJ previous = font != nullptr ? ::SelectObject(dc, font) : nullptr;
  SIZE letter = {};
  ::GetTextExtentPoint32W(dc, L"A", 1, &letter);
  // The row height comes from the extent of "A" in the selected font, so all rows step by the same
  // amount.
  store.lineHeight = letter.cy;
  const ks::agreement::MeasureText measure = [dc](const char16_t* text, size_t length) {
    SIZE size = {};
    ::GetTextExtentPoint32W(dc, reinterpret_cast<const wchar_t*>(text), static_cast<int>(length), &size);
    return static_cast<int32_t>(size.cx);
  };
  // Reading stops once kMaxRows rows exist; WrapParagraph also stops inside a paragraph at that
  // cap.
  while (store.rows.size() < ks::agreement::kMaxRows) {
    const char* line = next();
    if (line == nullptr) break;
    std::string paragraph;
    const ks::agreement::LineKind kind = ks::agreement::ClassifyLine(line, paragraph);
    // A line whose text is empty once cut ends the text. For example "\r\n" is not equal to "\n",
    // so it is not skipped; cutting at '\r' leaves "", which gives End.
    if (kind == ks::agreement::LineKind::End) break;
    if (kind == ks::agreement::LineKind::Skip) continue;
    ks::agreement::WrapParagraph(FromAnsi(paragraph), measure, store.rows);
  }
  // The original font is restored before the DC is released.
  if (previous != nullptr) ::SelectObject(dc, previous);
  ::ReleaseDC(window, dc);
}
}  // namespace

CAgreementDlg::CAgreementDlg(HWND parent) : ks::Dialog(IDD_AGREEMENT, parent) {}

// Frees the font and bitmap that OnInitDialog created.
CAgreementDlg::~CAgreementDlg() {
  if (m_background != nullptr) ::DeleteObject(m_background);
  if (m_font != nullptr) ::DeleteObject(m_font);
}

int CAgreementDlg::LoadTextFromPack(HWND window, HFONT font, SFileSystem* pack, const char* installFolder) {
  // Cleared first, so every failure path returns with no rows.
  g_AgreementRows = AgreementRows();
  if (pack == nullptr || installFolder == nullptr) return 0;
  const std::string packPath = std::string(installFolder) + "\\tvl.cvf";
  // OpenFile is only tried once the pack has opened; the pack is closed on both paths below.
  SFileHandle* entry = pack->Open(packPath.c_str()) ? pack->OpenFile(kPackEntry) : nullptr;
  if (entry == nullptr) {
    pack->Close();
    return 0;
  }
  // The reader of the launcher's other pack texts: its buffer holds the longest line and its terminator.
  launcher::PackLines lines(*entry);
  // In the pack a line of "\n" alone ends the text; the plain file's reader skips it (LoadTextFile).
  LoadRows(window, font, [&] { return lines.NextBeforeEmptyLine(); });
  pack->CloseFile(entry);
  pack->Close();
  return 1;
}

int CAgreementDlg::LoadTextFile(HWND window, HFONT font) {
  g_AgreementRows = AgreementRows();
  std::string folder;
  if (!launcher::ModuleFolder(folder)) return 0;
  // The folder is concatenated directly, so ModuleFolder's result must end with a separator for
  // this path to name a file inside it.
  FILE* file = std::fopen((folder + "ChinaAgreement.dat").c_str(), "rt");
  if (file == nullptr) return 0;
  char line[kLineBytes];
  // fgets returns null at the end of the file or on a read error, and either one ends LoadRows.
  LoadRows(window, font, [&]() -> const char* { return std::fgets(line, kLineBytes, file); });
  std::fclose(file);
  return 1;
}

void CAgreementDlg::DoDataExchange(ks::DataExchange& dx) {
  dx.Control(IDOK, m_btnOk);
  dx.Control(IDCANCEL, m_btnCancel);
}

bool CAgreementDlg::OnInitDialog() {
  ks::Dialog::OnInitDialog();
  // The font is created before loading because LoadRows measures and wraps with it.
  m_font = ::CreateFontA(15, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_TT_ONLY_PRECIS,
                         CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, FIXED_PITCH | FF_MODERN, "Tahoma");
  // The result is ignored; on failure the dialog shows no rows and its scroll range is 0.
  LoadTextFromPack(m_hWnd, m_font, m_pFileSystem, m_szInstallPath);
  ::SetWindowPos(m_hWnd, nullptr, 0, 0, kWindowSize.cx, kWindowSize.cy, SWP_NOMOVE | SWP_NOZORDER);
  m_background = ::LoadBitmapA(ks::App::ResourceInstance(), MAKEINTRESOURCEA(IDB_AGREEMENT_BACKGROUND));
  // This must come before DrawText, because Begin returns null while the buffer has no owner.
  m_buffer.SetOwner(m_hWnd);

  // With 30 rows the range is 21, and position 21 shows rows 21 to 29; 9 rows or fewer give 0.
  const int rangeMax = static_cast<int>(g_AgreementRows.rows.size()) - kVisibleRows;
  m_ScrollBar.Create(kScrollBarRect, rangeMax > 0 ? rangeMax : 0, IDB_AGREEMENT_TRACK, IDB_AGREEMENT_UP,
                     IDB_AGREEMENT_DOWN, IDB_AGREEMENT_THUMB, kScrollInner, m_hWnd, this);
  m_btnOk.LoadBitmapStrip(IDB_AGREEMENT_OK, TRUE, CImageButton::kMaskColour);
  m_btnOk.Move(kOkPosition.x, kOkPosition.y);
  m_btnCancel.LoadBitmapStrip(IDB_AGREEMENT_CANCEL, TRUE, CImageButton::kMaskColour);
  m_btnCancel.Move(kCancelPosition.x, kCancelPosition.y);
  DrawText(false);
  return true;
}

// The whole surface is rebuilt on every call; `part` only narrows what gets invalidated.
void CAgreementDlg::DrawText(bool part) {
  HDC dc = m_buffer.Begin();
  if (dc == nullptr) return;
  m_buffer.Fill(kMagenta);
  RECT client;
  ::GetClientRect(m_hWnd, &client);
  DrawBitmap(dc, m_background, client, 0, 0, SRCCOPY);
  ::SetBkMode(dc, TRANSPARENT);
  ::SetTextColor(dc, RGB(255, 255, 255));
  HGDIOBJ previous = m_font != nullptr ? ::SelectObject(dc, m_font) : nullptr;
  const std::vector<std::u16string>& rows = g_AgreementRows.rows;
  const size_t first = static_cast<size_t>(m_ScrollBar.Position());
  for (size_t row = first; row < rows.size() && row < first + kVisibleRows; ++row) {
    // With a lineHeight of 15, the third visible row is drawn at y = 75 + 2 * 15 = 105.
    const int y = kTextOrigin.y + static_cast<int>(row - first) * g_AgreementRows.lineHeight;
    ::TextOutW(dc, kTextOrigin.x, y, reinterpret_cast<const wchar_t*>(rows[row].data()),
               static_cast<int>(rows[row].size()));
  }
  if (previous != nullptr) ::SelectObject(dc, previous);
  m_buffer.End(part ? &kTextArea : nullptr);
}

bool CAgreementDlg::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = ::BeginPaint(m_hWnd, &paint);
      // Painting only copies the prepared surface; all drawing happens in DrawText.
      m_buffer.BlitTo(dc, SRCCOPY);
      ::EndPaint(m_hWnd, &paint);
      result = 0;
      return true;
    }
    case WM_DESTROY:
      // Releases the rows' memory as well as their contents; returning false leaves the message
      // unhandled here.
      g_AgreementRows.rows.clear();
      g_AgreementRows.rows.shrink_to_fit();
      return false;
    case WM_MOUSEWHEEL: {
      // Wheel coordinates are in screen space, so they are tested against the window rectangle,
      // not the client rectangle.
      const POINT point = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      RECT window;
      ::GetWindowRect(m_hWnd, &window);
      if (::PtInRect(&window, point)) {
        if (GET_WHEEL_DELTA_WPARAM(wParam) > 0)
          m_ScrollBar.ScrollUp(false);
        else
          m_ScrollBar.ScrollDown(false);
      }
      result = 0;
      return true;
    }
    case WM_NCHITTEST:
      // Every point of the dialog reports as caption, so the window drags from anywhere.
      result = HTCAPTION;
      return true;
  }
  return false;
}
