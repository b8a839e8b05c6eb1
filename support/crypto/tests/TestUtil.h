// Small helpers shared by the crypto tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

std::vector<uint8_t> FromHex(const std::string& hex);  // ignores blanks
std::string ToHex(const uint8_t* data, size_t length);
inline std::string ToHex(const std::vector<uint8_t>& bytes) { return ToHex(bytes.data(), bytes.size()); }
inline std::string ToHex(const std::string& bytes) {
  return ToHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
// Reverses UrlPercentEncode; a malformed escape is copied as it is.
std::string PercentDecode(const std::string& text);
