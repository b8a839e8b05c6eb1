/*
 * Tests Base64 encoding and decoding, percent-encoding and PKCS#7 padding. Most checks are about
 * where the decoder stops. The decoding checks run twice, once in the C locale and once in a
 * Korean locale when one exists, so that the byte classing must not depend on the locale.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "TestUtil.h"
#include "crypto/Encoding.h"

namespace {

std::string Encode(const std::string& s) {
  return EncodeBase64(reinterpret_cast<const uint8_t*>(s.data()), unsigned(s.size()));
}

// RFC 4648 section 10.
const std::pair<const char*, const char*> kRfc4648[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, Rfc4648Vectors) {
  // The standard alphabet, without the URL-safe '-' and '_'.
  EXPECT_EQ(g_base64Alphabet, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  for (const auto& [plain, encoded] : kRfc4648) {
    EXPECT_EQ(Encode(plain), encoded);
    EXPECT_EQ(DecodeBase64(encoded), plain);
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i)
    all += char(i);
  // 253, 254 and 255 leave remainders 1, 2 and 0 after dividing by 3, so all three padding cases
  // are covered; 256 repeats remainder 1.
  for (size_t length : {size_t(253), size_t(254), size_t(255), size_t(256)}) {
    const std::string encoded = Encode(all.substr(0, length));
    EXPECT_EQ(encoded.find('\n'), std::string::npos);
    EXPECT_EQ(DecodeBase64(encoded), all.substr(0, length));
  }
}

struct DecodeCase {
  const char* text;
  const char* bytes;
  const char* why;
};

// Each case gives the input, the expected bytes and the reason, which the test prints on failure.
const DecodeCase kDecodeTolerance[] = {
    {"Zm9v YmFy", "foo", "a blank ends the text"},
    {"Zm9vYg", "foob", "2 trailing characters without padding give one byte"},
    {"Zm9vYmE", "fooba", "3 trailing characters give two bytes"},
    {"Zm9vY", "foo", "a single trailing character gives nothing"},
    {"Zm=9vYmFy", "f", "the first '=' ends the text"},
    {"Zm9v\nYmFy", "foo", "no line breaks are skipped"},
    {"Zm9v-_Fy", "foo", "the URL-safe alphabet is not read"},
    {"", "", "empty"},
};

// The launcher runs in code page 949, where bytes from 0x80 up may be classed as letters. They must
// end the text like any other byte outside the alphabet, whatever the C locale says.
void ExpectLocaleIndependentDecoding() {
  for (const auto& c : kDecodeTolerance)
    EXPECT_EQ(DecodeBase64(c.text), c.bytes) << c.why;
  for (int b = 0; b < 256; ++b) {
    // '=' and every byte from 0x80 up are outside the alphabet, so each of them must stop the
    // decoder after "foo".
    if (g_base64Alphabet.find(char(b)) != std::string::npos) continue;
    const std::string text = std::string("Zm9v") + char(b) + "YmFy";
    EXPECT_EQ(DecodeBase64(text), "foo") << "byte " << b;
  }
}

TEST(Base64, DecoderToleranceInTheCLocale) { ExpectLocaleIndependentDecoding(); }

TEST(Base64, DecoderToleranceInTheKoreanCodePage) {
  // Copied into a string because the pointer setlocale returns can be overwritten by the next
  // setlocale call.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  const char* korean = nullptr;
  // Windows names first, then POSIX ones; the first one the system accepts is used.
  for (const char* name : {".949", "Korean_Korea.949", "ko_KR.CP949", "ko_KR.eucKR", "ko_KR.UTF-8"}) {
    if ((korean = std::setlocale(LC_ALL, name))) break;
  }
  // When every attempt failed the locale is unchanged, so nothing needs restoring.
  if (!korean) GTEST_SKIP() << "no Korean locale on this system";
  ExpectLocaleIndependentDecoding();
  // EXPECT failures do not return early, so the saved locale is restored for the tests that
  // follow.
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(UrlPercentEncode, KeepsUnreservedAndEscapesTheRest) {
  EXPECT_EQ(UrlPercentEncode("+/="), "%2B%2F%3D");
  // Escapes use upper-case hex digits.
  EXPECT_EQ(UrlPercentEncode("\xC3"), "%C3");
  EXPECT_EQ(UrlPercentEncode("a b"), "a%20b");
  EXPECT_EQ(UrlPercentEncode(std::string("x\0y", 3)), "x%00y");
  EXPECT_EQ(UrlPercentEncode("&?#%"), "%26%3F%23%25");
  const std::string unreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~";
  EXPECT_EQ(UrlPercentEncode(unreserved), unreserved);
  std::string high;
  for (int b = 0x80; b < 0x100; ++b)
    high += char(b);
  const std::string encoded = UrlPercentEncode(high);
  // Each of the 128 high bytes becomes three characters.
  EXPECT_EQ(encoded.size(), 3u * 128);
  EXPECT_EQ(encoded.substr(0, 3), "%80");
  EXPECT_EQ(encoded.substr(encoded.size() - 3), "%FF");
  EXPECT_EQ(PercentDecode(encoded), high);
}

TEST(Pkcs7Pad, AppendsOneToSixteenBytes) {
  // 0 bytes pad to 16 and 16 bytes pad to 32: a full block still gets a whole block of padding.
  const std::pair<size_t, size_t> kLengths[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}};
  for (const auto& [in, out] : kLengths) {
    const std::string padded = Pkcs7Pad(std::string(in, 'x'));
    ASSERT_EQ(padded.size(), out) << in;
    // Each padding byte holds the padding count, from 1 to 16.
    const char n = char(out - in);
    EXPECT_EQ(padded.substr(in), std::string(out - in, n)) << in;
    EXPECT_EQ(padded.substr(0, in), std::string(in, 'x'));
  }
}

}  // namespace
