// Hostile text for the decoders and ciphers: base64 text from outside, percent-encoding of any bytes, and
// the message cipher over any length and header length. Nothing may crash, and every round trip must hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/Aes.h"
#include "crypto/Encoding.h"
#include "crypto/MsgCrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // Decoding stops at the first byte outside the alphabet; what it gives encodes back to a prefix.
  const std::string bytes = DecodeBase64(text);
  const std::string again = EncodeBase64(reinterpret_cast<const uint8_t*>(bytes.data()), unsigned(bytes.size()));
  if (DecodeBase64(again) != bytes) std::abort();

  const std::string encoded = UrlPercentEncode(text);
  if (encoded.size() < size || encoded.size() > 3 * size) std::abort();

  if (size >= 1) {
    CMsgCrypt crypt;
    crypt.SetHeaderLength(int(int8_t(data[0])));  // negative values must be refused
    std::vector<uint8_t> message(data, data + size);
    crypt.EncryptMessage(message.data(), int(size));
    crypt.DecryptMessage(message.data(), int(size));
    if (std::memcmp(message.data(), data, size) != 0) std::abort();
  }

  // CFB over any length and any starting offset, with a key taken from the input.
  if (size >= 18) {
    AesContext ctx;
    if (AesExpandEncryptKey(&ctx, data + 2, 128) != kAesOk) std::abort();
    uint8_t iv[16] = {};
    int offset = data[0] % 20;  // offsets beyond 15 must be refused
    std::vector<uint8_t> out(size);
    const AesResult r = AesCfb128(&ctx, kAesEncrypt, int(size), &offset, iv, data, out.data());
    if ((r == kAesOk) != (data[0] % 20 < 16)) std::abort();
    const int cbcLength = int(size) - int(data[1] % 16);
    if (AesCbc(&ctx, kAesEncrypt, cbcLength, iv, data, out.data()) != (cbcLength % 16 ? kAesBadLength : kAesOk))
      std::abort();
  }
  return 0;
}
