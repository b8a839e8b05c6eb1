/*
 * Checks EncryptToUrlParam, which enciphers a text with AES-128-CBC under the MD5 digests of a key
 * text and an IV text, base64-encodes the result and percent-escapes it for a URL. The Decrypt
 * helper undoes each step with this library's own functions, so round trips are checked without an
 * outside library. The tests also check known answers, output lengths for edge-sized texts, and
 * the characters the result may contain.
 */
#include <gtest/gtest.h>

#include <string>

#include "TestUtil.h"
#include "crypto/Aes.h"
#include "crypto/CryptoSettings.h"
#include "crypto/Digest.h"
#include "crypto/Encoding.h"
#include "crypto/UrlParam.h"

namespace {

// Key and IV texts of 32 hex digits that differ from the shop settings, used for the known answers
// and for the wrong-key reading.
const char kKeyText[] = "00112233445566778899aabbccddeeff";
const char kIvText[] = "ffeeddccbbaa99887766554433221100";

// Undoes EncryptToUrlParam with this library's own inverse operations; an empty result with ok false
// when the padding is not valid.
std::string Decrypt(const std::string& param, const std::string& keyText, const std::string& ivText, bool* ok) {
  const std::string cipher = DecodeBase64(PercentDecode(param));
  // The 16-byte MD5 digests of the two texts serve as the AES-128 key and IV.
  const std::string key = Md5OfString(keyText), ivBytes = Md5OfString(ivText);
  uint8_t iv[16];
  std::copy(ivBytes.begin(), ivBytes.end(), iv);
  AesContext ctx;
  // plain is as long as the cipher, since CBC decryption gives as many bytes as it takes. The
  // !plain.empty() check below guards plain.back() when the parameter decodes to nothing.
  std::string plain(cipher.size(), '\0');
  *ok = AesExpandDecryptKey(&ctx, reinterpret_cast<const uint8_t*>(key.data()), 128) == kAesOk &&
        AesCbc(&ctx, kAesDecrypt, int(cipher.size()), iv, reinterpret_cast<const uint8_t*>(cipher.data()),
               reinterpret_cast<uint8_t*>(plain.data())) == kAesOk &&
        !plain.empty();
  if (!*ok) return {};
  const size_t n = static_cast<unsigned char>(plain.back());
  *ok = n >= 1 && n <= 16 && n <= plain.size() && plain.substr(plain.size() - n) == std::string(n, char(n));
  return *ok ? plain.substr(0, plain.size() - n) : std::string();
}

TEST(EncryptToUrlParam, KnownAnswers) {
  // Reference values from an independent AES-128-CBC implementation with key = MD5(key text) and
  // IV = MD5(IV text), base64-encoded.
  EXPECT_EQ(EncryptToUrlParam("", kKeyText, kIvText), "YKsWXUeH%2BOhOZtuuz5%2FPwg%3D%3D");
  EXPECT_EQ(EncryptToUrlParam("user_id=alice&user_num=7&charunique=3&country_code=DE&user_steam=0", kKeyText, kIvText),
            UrlPercentEncode("45zFuggqsc4S9LgvpdDoROSd+Ip6kQ6lPosVUIfxFZH+yBWeIHA2cBHytTEIgNEx2jX9BBQwynInaQG70gUO"
                             "CkHa4PYqpveBU1SIlLpvegY="));
}

TEST(EncryptToUrlParam, ShapeOfEmptyAndWholeBlockTexts) {
  // An empty text pads to one 16-byte block. 16 bytes are 5 base64 groups plus 1 byte, so the
  // result is 24 characters ending in "==", and each "=" is escaped as %3D.
  const std::string empty = EncryptToUrlParam("", kShopKeyText, kShopIvText);
  const std::string base64 = PercentDecode(empty);
  EXPECT_EQ(base64.size(), 24u);
  EXPECT_EQ(base64.substr(22), "==");
  EXPECT_EQ(empty.substr(empty.size() - 6), "%3D%3D");
  EXPECT_EQ(DecodeBase64(base64).size(), 16u);

  // A whole block of text gains a whole block of padding. 32 bytes are 10 groups plus 2 bytes, so
  // the result is 44 characters with a single "=".
  const std::string block = PercentDecode(EncryptToUrlParam(std::string(16, 'q'), kShopKeyText, kShopIvText));
  EXPECT_EQ(block.size(), 44u);
  EXPECT_EQ(block[43], '=');
  EXPECT_NE(block[42], '=');
  EXPECT_EQ(DecodeBase64(block).size(), 32u);
}

TEST(EncryptToUrlParam, RoundTripsAndUsesOnlyUrlSafeCharacters) {
  const std::string plains[] = {"",
                                "a",
                                std::string(15, 'b'),
                                std::string(16, 'c'),
                                std::string(17, 'd'),
                                "user_id=\xB1\xE8&user_num=-1&charunique=2147483647&country_code=US",
                                std::string("nul\0inside", 10)};
  for (const std::string& plain : plains) {
    const std::string param = EncryptToUrlParam(plain, kShopKeyText, kShopIvText);
    std::string rest = param;
    // Once the escapes for '+', '/' and '=' are removed, only letters and digits may remain.
    for (const char* escape : {"%2B", "%2F", "%3D"})
      for (size_t at; (at = rest.find(escape)) != std::string::npos;)
        rest.erase(at, 3);
    EXPECT_EQ(rest.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos)
        << param;
    bool ok = false;
    EXPECT_EQ(Decrypt(param, kShopKeyText, kShopIvText, &ok), plain);
    EXPECT_TRUE(ok);
    // The same text always gives the same parameter; a different key does not read it back.
    EXPECT_EQ(EncryptToUrlParam(plain, kShopKeyText, kShopIvText), param);
    // Under a wrong key, the reading either fails the padding check or yields a different text.
    const std::string wrongKey = Decrypt(param, kKeyText, kShopIvText, &ok);
    EXPECT_TRUE(!ok || wrongKey != plain);
  }
}

TEST(ShopSettings, KeyTextsAreThirtyTwoLowerCaseHexDigits) {
  // The shop's key and IV texts must each be exactly 32 lowercase hex digits.
  for (const std::string text : {kShopKeyText, kShopIvText}) {
    EXPECT_EQ(text.size(), 32u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

}  // namespace
