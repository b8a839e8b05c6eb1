#pragma once
// Web-shop links: a shop template is a printf-like text whose directives take the builder's values in order.
// Only three directives exist: "%s" (a text), "%d" (a 32-bit number) and "%I64u" (an unsigned 64-bit
// number); "%%" is a literal percent sign. Values are turned into text before they reach the template,
// texts percent-encoded, so nothing a player or a settings file supplies can change the link's shape.
#include <cstdint>
#include <string>
#include <vector>

struct ShopValue {
  char directive;    // 's' for "%s", 'd' for "%d", 'u' for "%I64u"
  std::string text;  // the value as it goes into the link
};

ShopValue ShopText(const std::string& text);         // percent-encoded
ShopValue ShopEncodedText(const std::string& text);  // already URL-safe (e.g. an enciphered parameter)
ShopValue ShopNumber(int32_t value);
ShopValue ShopNumber64(uint64_t value);

// The directives of `shopTemplate` as a string of 's', 'd' and 'u'; false for any other directive or a
// lone '%' at the end.
bool ShopTemplateDirectives(const std::string& shopTemplate, std::string* directives);

// True when the template's directives take a leading part of `valueDirectives` (all, some or none of the
// builder's values, in order, each of its own kind).
bool ShopTemplateFits(const std::string& shopTemplate, const std::string& valueDirectives);

// The template with its directives replaced by the values; an empty text when the template does not fit.
std::string FormatShopLink(const std::string& shopTemplate, const std::vector<ShopValue>& values);
