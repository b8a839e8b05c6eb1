/*
 * Turns a plain string into a URL query value. MD5 of keyText gives a 128-bit AES key and MD5 of
 * ivText gives the IV. The text is PKCS#7 padded, AES-CBC encrypted, Base64 encoded and then
 * percent-encoded.
 */
#include "crypto/UrlParam.h"

#include "crypto/Aes.h"
#include "crypto/Digest.h"
#include "crypto/Encoding.h"

std::string EncryptToUrlParam(std::string plain, std::string keyText, std::string ivText) {
  const std::string key = Md5OfString(keyText);
  const std::string ivBytes = Md5OfString(ivText);
  uint8_t iv[16];
  // The IV is copied into a writable array because AesCbc updates it in place.
  for (int i = 0; i < 16; ++i)
    iv[i] = static_cast<uint8_t>(ivBytes[i]);

  const std::string padded = Pkcs7Pad(plain);
  AesContext ctx;
  std::string cipher(padded.size(), '\0');
  // The key is always 128 bits and the padded text whole blocks, so neither call can be refused.
  (void)AesExpandEncryptKey(&ctx, reinterpret_cast<const uint8_t*>(key.data()), 128);
  (void)AesCbc(&ctx, kAesEncrypt, static_cast<int>(padded.size()), iv, reinterpret_cast<const uint8_t*>(padded.data()),
               reinterpret_cast<uint8_t*>(cipher.data()));

  return UrlPercentEncode(
      EncodeBase64(reinterpret_cast<const uint8_t*>(cipher.data()), static_cast<unsigned>(cipher.size())));
}
