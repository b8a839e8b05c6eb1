// Loads the job library from its file, initialises it with the stand-in engine and runs the probes:
//   faldrin_host <path to Faldrin.dll or Faldrin.so>
// Exit status 0 when the library answered as expected.
#include <cstdio>
#include <string>

#include "engine.h"

int main(int argc, char** argv) {
  using namespace ks::engine;
  if (argc != 2) {
    std::fprintf(stderr, "usage: faldrin_host <library file>\n");
    return 2;
  }
  std::string error;
  auto library = LoadedLibrary::Open(argv[1], &error);
  if (!library) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  Engine engine(*library);
  engine.Initialize();
  auto probe = engine.Entry<int32_t (*)()>("NativeCodeProbe");
  auto get_mxcsr = engine.Entry<uint32_t (*)()>("FloatControlGetProbe");
  if (!probe || !get_mxcsr) {
    std::fprintf(stderr, "the library lacks its probe entries\n");
    return 1;
  }
  const int32_t answer = probe();
  std::printf("engine names resolved: %zu\n", engine.ResolvedNames().size());
  std::printf("shared memory requests: %zu\n", engine.SharedMemoryRequests().size());
  std::printf("NativeCodeProbe: %d\n", answer);
  std::printf("MXCSR: 0x%08x\n", get_mxcsr());
  return answer == 1 ? 0 : 1;
}
