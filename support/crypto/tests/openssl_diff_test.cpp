// Differential checks against OpenSSL, which serves here as an independent reference only.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "TestUtil.h"
#include "crypto/Aes.h"
#include "crypto/CryptoSettings.h"
#include "crypto/Digest.h"
#include "crypto/Encoding.h"
#include "crypto/UrlParam.h"

namespace {

// Returns n bytes, each the low 8 bits of one draw from rng, so a fixed seed gives the same
// sequence on every run.
std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes)
    b = uint8_t(rng());
  return bytes;
}

// Builds an OpenSSL cipher name such as "aes-192-cbc". The lookup returns null when OpenSSL knows
// no cipher by that name.
const EVP_CIPHER* Cipher(const char* mode, int keyBits) {
  const std::string name = "aes-" + std::to_string(keyBits) + "-" + mode;
  return EVP_get_cipherbyname(name.c_str());
}

// Runs one OpenSSL cipher over `in` with padding off, so whole-block input gives output of the
// same length. The extra 16 bytes of room cover what EVP_CipherFinal_ex may write. An empty IV is
// passed as null, since ECB takes none. The OpenSSL return codes are not checked.
std::vector<uint8_t> OpenSslCipher(const EVP_CIPHER* cipher, bool encrypt, const std::vector<uint8_t>& key,
                                   const std::vector<uint8_t>& iv, const std::vector<uint8_t>& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(in.size() + 16);
  int n = 0, tail = 0;
  EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(n + tail));
  return out;
}

// Computes the digest of `in` by `md`. The buffer starts at EVP_MAX_MD_SIZE and is cut to the
// length OpenSSL reports: 16 for MD5, 32 for SHA-256.
std::vector<uint8_t> OpenSslDigest(const EVP_MD* md, const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

TEST(OpenSslDiff, AesBlocksCbcAndCfbOverRandomKeysIvsAndLengths) {
  std::mt19937 rng(20261214);
  for (int round = 0; round < 300; ++round) {
    // round % 3 gives 0, 1 or 2, which selects 128, 192 or 256 bits. The key is keyBits / 8 bytes
    // long, for example 24 bytes for 192 bits.
    const int keyBits = 128 + 64 * (round % 3);
    const auto key = RandomBytes(rng, size_t(keyBits / 8));
    const auto iv = RandomBytes(rng, 16);
    // Draws 0 to 39 blocks, so an empty text is covered too.
    const size_t blocks = rng() % 40;
    const auto plain = RandomBytes(rng, blocks * 16);
    SCOPED_TRACE(testing::Message() << "round " << round << ", " << keyBits << " bits, " << blocks << " blocks");

    AesContext enc, dec;
    ASSERT_EQ(AesExpandEncryptKey(&enc, key.data(), keyBits), kAesOk);
    ASSERT_EQ(AesExpandDecryptKey(&dec, key.data(), keyBits), kAesOk);

    // OpenSSL's ECB enciphers each block alone. So block b of its output must equal
    // AesTransformBlock of block b, and the decrypting context must turn it back.
    const auto ecb = OpenSslCipher(Cipher("ecb", keyBits), true, key, {}, plain);
    for (size_t b = 0; b < blocks; ++b) {
      uint8_t out[16], back[16];
      ASSERT_EQ(AesTransformBlock(&enc, kAesEncrypt, plain.data() + 16 * b, out), kAesOk);
      ASSERT_EQ(ToHex(out, 16), ToHex(ecb.data() + 16 * b, 16));
      ASSERT_EQ(AesTransformBlock(&dec, kAesDecrypt, out, back), kAesOk);
      ASSERT_EQ(ToHex(back, 16), ToHex(plain.data() + 16 * b, 16));
    }

    // chain starts as a copy of the IV and is handed to AesCbc as the running chaining value. It
    // is reset before the decrypting run so that both runs start from the same IV as OpenSSL.
    std::vector<uint8_t> cbc(plain.size()), chain = iv;
    ASSERT_EQ(AesCbc(&enc, kAesEncrypt, int(plain.size()), chain.data(), plain.data(), cbc.data()), kAesOk);
    EXPECT_EQ(ToHex(cbc), ToHex(OpenSslCipher(Cipher("cbc", keyBits), true, key, iv, plain)));
    // Decryption is checked on fresh random ciphertext rather than on cbc, so an error shared by
    // both directions cannot cancel itself out.
    const auto reference = RandomBytes(rng, blocks * 16);
    std::vector<uint8_t> cbcPlain(reference.size());
    chain = iv;
    ASSERT_EQ(AesCbc(&dec, kAesDecrypt, int(reference.size()), chain.data(), reference.data(), cbcPlain.data()),
              kAesOk);
    EXPECT_EQ(ToHex(cbcPlain), ToHex(OpenSslCipher(Cipher("cbc", keyBits), false, key, iv, reference)));

    // CFB over any byte length, in two pieces split at a random point.
    const size_t length = rng() % 700;
    const auto text = RandomBytes(rng, length);
    // split is 0 to length - 1, or 0 for an empty text, so either piece may be empty.
    const size_t split = length ? rng() % length : 0;
    for (bool encrypt : {true, false}) {
      std::vector<uint8_t> out(length);
      chain = iv;
      // offset starts at 0 and, together with chain, carries over from the first call to the
      // second, so the second piece resumes mid-block where the first stopped. Both directions use
      // the encrypting context, because CFB only runs the block cipher forward.
      int offset = 0;
      const int mode = encrypt ? kAesEncrypt : kAesDecrypt;
      ASSERT_EQ(AesCfb128(&enc, mode, int(split), &offset, chain.data(), text.data(), out.data()), kAesOk);
      ASSERT_EQ(
          AesCfb128(&enc, mode, int(length - split), &offset, chain.data(), text.data() + split, out.data() + split),
          kAesOk);
      EXPECT_EQ(ToHex(out), ToHex(OpenSslCipher(Cipher("cfb", keyBits), encrypt, key, iv, text))) << encrypt;
    }
  }
}

TEST(OpenSslDiff, DigestsAndBase64OverRandomLengths) {
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    // Rounds 0 to 199 cover every length from 0 to 199; the remaining rounds use random lengths
    // below 5000.
    const size_t length = round < 200 ? size_t(round) : rng() % 5000;
    const auto data = RandomBytes(rng, length);
    const std::string text(data.begin(), data.end());
    SCOPED_TRACE(length);

    EXPECT_EQ(ToHex(Md5OfString(text)), ToHex(OpenSslDigest(EVP_md5(), data)));
    uint8_t sha[32];
    Sha256Of(data.data(), int(length), sha);
    EXPECT_EQ(ToHex(sha, 32), ToHex(OpenSslDigest(EVP_sha256(), data)));

    // Pieces of random sizes give the same digests.
    Md5Context md5;
    Sha256Context sha256;
    Md5Start(&md5);
    Sha256Start(&sha256);
    for (size_t pos = 0; pos < length;) {
      // Each piece is 0 to 129 bytes long, so zero-length feeds also happen and must leave the
      // digest unchanged.
      const size_t n = std::min<size_t>(length - pos, rng() % 130);
      Md5Feed(&md5, data.data() + pos, int(n));
      Sha256Feed(&sha256, data.data() + pos, unsigned(n));
      pos += n;
    }
    uint8_t md5Digest[16];
    Md5End(&md5, md5Digest);
    Sha256End(&sha256, sha);
    // The piecewise MD5 must equal the one-call result, which has already matched OpenSSL above.
    EXPECT_EQ(ToHex(md5Digest, 16), ToHex(Md5OfString(text)));
    EXPECT_EQ(ToHex(sha, 32), ToHex(OpenSslDigest(EVP_sha256(), data)));

    // EVP_EncodeBlock writes 4 characters for every 3 bytes, rounded up, plus a terminating zero.
    // For example, 5 bytes need 4 * (7 / 3) = 8 characters plus 1. The string is then cut to the
    // length the call returns.
    std::string reference(4 * ((length + 2) / 3) + 1, '\0');
    reference.resize(
        size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(reference.data()), data.data(), int(length))));
    EXPECT_EQ(EncodeBase64(data.data(), unsigned(length)), reference);
    EXPECT_EQ(DecodeBase64(reference), text);
  }
}

// The web-shop parameter, percent- and base64-decoded, is read back by `openssl enc -d -aes-128-cbc`
// under the MD5 digests of the key and IV texts (which removes the PKCS#7 padding itself).
TEST(OpenSslDiff, UrlParamDecryptsWithTheOpensslTool) {
  // The texts are an empty text, a parameter-style text with an empty field, exactly one block,
  // and 8-bit characters.
  const std::string plains[] = {"", "user_id=&user_num=7&charunique=3&country_code=DE&user_steam=0",
                                std::string(16, 'x'),
                                "user_id=\xB1\xE8\xC1\xF6&user_num=1&charunique=2&country_code=US"};
  for (const std::string& plain : plains) {
    const std::string param = EncryptToUrlParam(plain, kShopKeyText, kShopIvText);
    // Removing the percent escapes and then the base64 gives the raw ciphertext that openssl enc
    // reads.
    const std::string cipher = DecodeBase64(PercentDecode(param));

    char path[] = "/tmp/ks_crypto_paramXXXXXX";
    // mkstemp replaces the XXXXXX with a unique suffix and creates the file.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, cipher.data(), cipher.size()), ssize_t(cipher.size()));
    close(fd);
    // Only hex digits of our own making and a temporary path from mkstemp reach the command line.
    const std::string command = std::string("openssl enc -d -aes-128-cbc -K ") + Md5HexOfString(kShopKeyText) +
                                " -iv " + Md5HexOfString(kShopIvText) + " -in " + path;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string decrypted;
    char buffer[256];
    // Collects the tool's whole output until fread returns 0 at the end of the stream.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      decrypted.append(buffer, n);
    // A nonzero exit status means openssl could not decrypt with that key and IV, or found bad
    // padding.
    EXPECT_EQ(pclose(pipe), 0);
    // Removes the temporary file before the result is compared.
    unlink(path);
    EXPECT_EQ(decrypted, plain);
  }
}

}  // namespace
