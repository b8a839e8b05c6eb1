// PKCS#7 padding, base64 (RFC 4648 section 4) and URL percent-encoding (RFC 3986 unreserved set).
// Strings hold arbitrary bytes.
#pragma once
#include <cstdint>
#include <string>

extern const std::string g_base64Alphabet;

// Appends 1 to 16 bytes of value n so the length becomes a multiple of 16.
std::string Pkcs7Pad(const std::string& data);

std::string EncodeBase64(const uint8_t* data, unsigned length);

// Reads up to the end, the first '=' or the first byte outside the alphabet. A trailing group of 2 or 3
// characters gives 1 or 2 bytes; a single trailing character gives nothing. Independent of the C locale.
std::string DecodeBase64(const std::string& text);

// Keeps A-Z a-z 0-9 - _ . ~ and writes every other byte as %XX (upper-case hex).
std::string UrlPercentEncode(const std::string& text);
