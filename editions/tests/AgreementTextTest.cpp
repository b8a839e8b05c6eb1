// The agreement text's lines and its wrapping, with a fake width of 10 pixels a character (20 for wide ones).
#include <gtest/gtest.h>

#include "AgreementText.h"

using namespace ks::agreement;

namespace {
int32_t FakeWidth(const char16_t* text, size_t length) {
  int32_t width = 0;
  for (size_t i = 0; i < length; ++i)
    width += text[i] >= 0xD800 && text[i] <= 0xDFFF ? 10 : (text[i] > 0xFF ? 20 : 10);
  return width;
}

std::vector<std::u16string> Wrap(const std::u16string& paragraph, const MeasureText& measure = FakeWidth) {
  std::vector<std::u16string> rows;
  WrapParagraph(paragraph, measure, rows);
  return rows;
}
}  // namespace

TEST(AgreementText, LinesAreCutAtTabsAndLineEndsAndClassified) {
  EXPECT_EQ(CutAtLineEnd("Title\tcolumn\r\n"), "Title");
  EXPECT_EQ(CutAtLineEnd("plain"), "plain");
  std::string paragraph;
  const struct {
    const char* line;
    LineKind kind;
    const char* paragraph;
  } cases[] = {
      {"Some words\r\n", LineKind::Paragraph, "Some words"},
      {"; a comment\n", LineKind::Skip, ""},
      {";", LineKind::Skip, ""},
      {"\n", LineKind::Skip, ""},
      {"\r\n", LineKind::End, ""},  // from the pack, CR LF lines reach the reader: an empty line ends the text
      {"\tafter a tab", LineKind::End, ""},
      {"100%s %d\n", LineKind::Paragraph, "100%s %d"},
  };
  for (const auto& c : cases) {
    paragraph.clear();
    EXPECT_EQ(ClassifyLine(c.line, paragraph), c.kind) << c.line;
    if (c.kind == LineKind::Paragraph) {
      EXPECT_EQ(paragraph, c.paragraph);
    }
  }
}

TEST(AgreementText, ParagraphsWrapGreedilyAt537Pixels) {
  // 537 pixels stays one row; 538 is cut.
  const auto exact = [](const char16_t*, size_t length) { return int32_t(length == 3 ? 537 : length * 179); };
  EXPECT_EQ(Wrap(u"abc", exact).size(), 1u);

  const std::u16string fifty_four(54, u'x');  // 540 pixels: the 54th character passes the limit and ends the row
  EXPECT_EQ(Wrap(fifty_four), (std::vector<std::u16string>{fifty_four}));
  const std::u16string sixty(60, u'y');
  EXPECT_EQ(Wrap(sixty), (std::vector<std::u16string>{std::u16string(54, u'y'), std::u16string(6, u'y')}));
  EXPECT_EQ(Wrap(std::u16string(53, u'z')).size(), 1u);
  EXPECT_EQ(Wrap(std::u16string(108, u'w')).size(), 2u) << "no empty row after a cut at the very end";
}

TEST(AgreementText, SurrogatePairsStayTogetherAndTheStoreIsBounded) {
  // 53 ordinary characters (530 px) and a pair (20 px): the pair passes the limit and ends the row whole.
  std::u16string text(53, u'a');
  text += u"\U0001F600";
  text += u"bc";
  const std::vector<std::u16string> rows = Wrap(text);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].size(), 55u);
  EXPECT_EQ(rows[0].back(), u'\xDE00');
  EXPECT_EQ(rows[1], u"bc");

  std::vector<std::u16string> store(kMaxRows - 1, u"row");
  WrapParagraph(std::u16string(300, u'q'), FakeWidth, store);
  EXPECT_EQ(store.size(), kMaxRows) << "text beyond 1024 rows is not stored";
}
