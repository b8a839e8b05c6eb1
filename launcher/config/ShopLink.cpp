/*
 * Scans a shop template into a string of directive kinds, checks that string is a prefix of the
 * kinds the builder supplies, then substitutes the values in order. FormatShopLink runs the scan
 * twice, first through ShopTemplateFits and again while building the link.
 */
#include "config/ShopLink.h"

#include <cstring>

#include "crypto/Encoding.h"

namespace {

constexpr char kInt64Directive[] = "I64u";

// Reads the directive at `pos` (just after a '%'); returns its kind and moves `pos` past it, or 0.
char ReadDirective(const std::string& text, size_t* pos) {
  const size_t at = *pos;
  if (at >= text.size()) return 0;
  if (text[at] == 's' || text[at] == 'd' || text[at] == '%') {
    *pos = at + 1;
    return text[at];
  }
  // Example: "%I64u" after the '%' matches and yields 'u'; "%I64d" or "%x" yields 0.
  if (text.compare(at, std::strlen(kInt64Directive), kInt64Directive) == 0) {
    *pos = at + std::strlen(kInt64Directive);
    return 'u';
  }
  return 0;
}

}  // namespace

ShopValue ShopText(const std::string& text) { return {'s', UrlPercentEncode(text)}; }
ShopValue ShopEncodedText(const std::string& text) { return {'s', text}; }
ShopValue ShopNumber(int32_t value) { return {'d', std::to_string(value)}; }
ShopValue ShopNumber64(uint64_t value) { return {'u', std::to_string(value)}; }

bool ShopTemplateDirectives(const std::string& shopTemplate, std::string* directives) {
  directives->clear();
  for (size_t pos = 0; pos < shopTemplate.size();) {
    if (shopTemplate[pos++] != '%') continue;
    const char kind = ReadDirective(shopTemplate, &pos);
    if (kind == 0) return false;
    if (kind != '%') *directives += kind;
  }
  return true;
}

bool ShopTemplateFits(const std::string& shopTemplate, const std::string& valueDirectives) {
  std::string directives;
  // Example: the kinds "sdd" fit "%s%d" and a template with no directive, but not "%d" or
  // "%s%d%d%d".
  return ShopTemplateDirectives(shopTemplate, &directives) && directives.size() <= valueDirectives.size() &&
         valueDirectives.compare(0, directives.size(), directives) == 0;
}

std::string FormatShopLink(const std::string& shopTemplate, const std::vector<ShopValue>& values) {
  std::string valueDirectives;
  for (const ShopValue& value : values)
    valueDirectives += value.directive;
  if (!ShopTemplateFits(shopTemplate, valueDirectives)) return std::string();

  std::string link;
  size_t next = 0;
  for (size_t pos = 0; pos < shopTemplate.size();) {
    const char c = shopTemplate[pos++];
    if (c != '%') {
      link += c;
      continue;
    }
    const char kind = ReadDirective(shopTemplate, &pos);
    // The fit check above keeps next below values.size(), since each value directive consumes
    // exactly one value of its own kind.
    link += kind == '%' ? std::string("%") : values[next++].text;
  }
  return link;
}
