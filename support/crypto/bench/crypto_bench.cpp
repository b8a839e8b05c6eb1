// Throughput of this library's AES-128-CBC, MD5 and SHA-256 beside OpenSSL's software paths, in one run.
// OpenSSL reads its processor capability mask when the library loads, before main: the program therefore
// restarts itself once with OPENSSL_ia32cap set to hide AES-NI and the SHA extensions.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "crypto/Aes.h"
#include "crypto/Digest.h"

namespace {

// ~bit 57 of word 0 (AES-NI, CPUID.1:ECX.25), ~bit 29 of word 1 (SHA, CPUID.7:EBX.29).
constexpr char kSoftwareOnly[] = "~0x200000000000000:~0x20000000";
// Each call gets 16 KiB, which is a whole number (1024) of AES blocks, so CBC without padding
// takes it in one call on both sides.
constexpr size_t kBytes = 16 * 1024;

// The filler is deterministic: byte i is the low 8 bits of i*131+7, so bytes 0, 1 and 2 are 7, 138
// and 13 (269 - 256).
std::vector<uint8_t> Input() {
  std::vector<uint8_t> data(kBytes);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = uint8_t(i * 131 + 7);
  return data;
}

const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

void BM_Aes128Cbc_Ours(benchmark::State& state) {
  const auto in = Input();
  std::vector<uint8_t> out(in.size());
  AesContext ctx;
  if (AesExpandEncryptKey(&ctx, kKey, 128) != kAesOk) state.SkipWithError("key");
  uint8_t iv[16] = {};
  // iv is not reset between iterations. AesCbc leaves the last ciphertext block in it, so each
  // iteration continues the same chain, as the OpenSSL context does in the next benchmark.
  for (auto _ : state) {
    if (AesCbc(&ctx, kAesEncrypt, int(in.size()), iv, in.data(), out.data()) != kAesOk) state.SkipWithError("cbc");
    benchmark::DoNotOptimize(out.data());
  }
  // This is the byte count from which the library reports throughput; 1000 iterations count as
  // 16,384,000 bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_Aes128Cbc_OpenSsl(benchmark::State& state) {
  const auto in = Input();
  std::vector<uint8_t> out(in.size());
  uint8_t iv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, iv);
  // With padding off and an input of whole blocks, each EncryptUpdate writes all 16384 bytes and
  // keeps no partial block back, so both sides do the same work per iteration.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_Md5_Ours(benchmark::State& state) {
  const auto in = Input();
  uint8_t digest[16];
  for (auto _ : state) {
    // A fresh context per iteration makes each pass a complete one-shot digest of the input, the
    // same work EVP_Digest does on the OpenSSL side.
    Md5Context ctx;
    Md5Start(&ctx);
    Md5Feed(&ctx, in.data(), int(in.size()));
    Md5End(&ctx, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_Md5_OpenSsl(benchmark::State& state) {
  const auto in = Input();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  for (auto _ : state) {
    EVP_Digest(in.data(), in.size(), digest, &n, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_Sha256_Ours(benchmark::State& state) {
  const auto in = Input();
  uint8_t digest[32];
  for (auto _ : state) {
    Sha256Of(in.data(), int(in.size()), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_Sha256_OpenSsl(benchmark::State& state) {
  const auto in = Input();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  for (auto _ : state) {
    EVP_Digest(in.data(), in.size(), digest, &n, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

BENCHMARK(BM_Aes128Cbc_Ours);
BENCHMARK(BM_Aes128Cbc_OpenSsl);
BENCHMARK(BM_Md5_Ours);
BENCHMARK(BM_Md5_OpenSsl);
BENCHMARK(BM_Sha256_Ours);
BENCHMARK(BM_Sha256_OpenSsl);

}  // namespace

int main(int argc, char** argv) {
  const char* mask = std::getenv("OPENSSL_ia32cap");
  // The restarted process finds the variable set to exactly kSoftwareOnly and goes on to run the
  // benchmarks. Any other value, or no value, leads to one restart.
  if (!mask || std::strcmp(mask, kSoftwareOnly) != 0) {
    setenv("OPENSSL_ia32cap", kSoftwareOnly, 1);
    // execv returns only when it fails. argv is passed through unchanged, so benchmark flags reach
    // the restarted process.
    execv("/proc/self/exe", argv);
    return 1;  // could not restart: a run with the hardware paths would compare the wrong things
  }
  // OpenSSL's CPU-information string is recorded in the report's context, so a reader can see
  // which capability settings the run used.
  benchmark::AddCustomContext("openssl_cpu", OpenSSL_version(OPENSSL_CPU_INFO));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
