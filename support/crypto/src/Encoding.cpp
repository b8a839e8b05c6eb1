/*
 * Encodes bytes for use in URLs: PKCS#7 padding, base64 in both directions, and percent-encoding.
 * Base64 decoding and the unreserved-set test look only at byte values, and the decode table is
 * built at compile time, so the results never depend on locale or code page.
 */
#include "crypto/Encoding.h"

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each byte in the alphabet, -1 outside it. Built from the byte values themselves, so the
// C library's character classes (and the code page they follow) play no part.
struct Base64Values {
  signed char value[256];
  constexpr Base64Values() : value() {
    for (int i = 0; i < 256; ++i)
      value[i] = -1;
    for (int i = 0; i < 64; ++i)
      value[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<signed char>(i);
  }
};
constexpr Base64Values kBase64Values;

constexpr bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

}  // namespace

const std::string g_base64Alphabet = kBase64Alphabet;

std::string Pkcs7Pad(const std::string& data) {
  // At least one byte is always appended: 5 bytes get 11 bytes of 0x0B, and 16 bytes get a whole
  // extra block of 0x10.
  const size_t n = 16 - data.size() % 16;
  std::string padded = data;
  padded.append(n, static_cast<char>(n));
  return padded;
}

std::string EncodeBase64(const uint8_t* data, unsigned length) {
  std::string text;
  text.reserve((size_t(length) + 2) / 3 * 4);
  unsigned i = 0;
  // The unsigned subtraction cannot wrap, because i only advances by 3 while at least 3 bytes
  // remain.
  for (; length - i >= 3; i += 3) {
    const uint32_t group = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    text += kBase64Alphabet[group >> 18];
    text += kBase64Alphabet[(group >> 12) & 63];
    text += kBase64Alphabet[(group >> 6) & 63];
    text += kBase64Alphabet[group & 63];
  }
  if (const unsigned rest = length - i; rest > 0) {
    // One leftover byte gives two characters and "==", and two leftover bytes give three
    // characters and "=". For example, 5 input bytes give 8 characters.
    const uint32_t group = uint32_t(data[i]) << 16 | (rest == 2 ? uint32_t(data[i + 1]) << 8 : 0);
    text += kBase64Alphabet[group >> 18];
    text += kBase64Alphabet[(group >> 12) & 63];
    text += rest == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

std::string DecodeBase64(const std::string& text) {
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  uint32_t group = 0;
  int count = 0;
  for (unsigned char c : text) {
    const int value = kBase64Values.value[c];
    if (value < 0) break;  // '=', a blank, a non-ASCII byte or any other stranger ends the text
    group = group << 6 | uint32_t(value);
    if (++count == 4) {
      bytes += static_cast<char>(group >> 16);
      bytes += static_cast<char>(group >> 8);
      bytes += static_cast<char>(group);
      group = 0;
      count = 0;
    }
  }
  // Two leftover sextets hold 12 bits, and their top 8 make one byte. Three hold 18 bits and give
  // two bytes. A single sextet holds too few bits for a byte and is dropped.
  if (count == 2) {
    bytes += static_cast<char>(group >> 4);
  } else if (count == 3) {
    bytes += static_cast<char>(group >> 10);
    bytes += static_cast<char>(group >> 2);
  }
  return bytes;
}

std::string UrlPercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (IsUnreserved(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      // Each nibble is written as upper-case hex, so a space becomes %20 and '+' becomes %2B.
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return encoded;
}
