/*
 * Reaches a loaded job library's exports through the platform loader
 * (LoadLibrary/GetProcAddress/FreeLibrary on Windows, dlopen/dlsym/dlclose elsewhere), and runs
 * its initialiser through whichever Lookup the subclass provides.
 */
#include "job_library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace ks::engine {

void JobLibrary::Initialize(NameResolver resolve) {
  // When the library has no native.initialize export, Initialize does nothing and gives no error.
  auto initialize = reinterpret_cast<void (*)(NameResolver)>(Lookup("native.initialize"));
  if (initialize) initialize(resolve);
}

std::unique_ptr<LoadedLibrary> LoadedLibrary::Open(const std::string& path, std::string* error) {
#if defined(_WIN32)
  HMODULE handle = LoadLibraryA(path.c_str());
  if (!handle) {
    if (error) *error = "LoadLibrary failed for " + path + " (error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
#else
  // RTLD_NOW binds every symbol at load, so an unresolved dependency makes Open fail here instead
  // of at a later call; RTLD_LOCAL keeps the library's symbols out of the global namespace.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    if (error) *error = dlerror();
    return nullptr;
  }
#endif
  return std::unique_ptr<LoadedLibrary>(new LoadedLibrary(reinterpret_cast<void*>(handle)));
}

// Unloads the library, so addresses returned by Lookup must not be used after the instance is
// destroyed.
LoadedLibrary::~LoadedLibrary() {
#if defined(_WIN32)
  FreeLibrary(reinterpret_cast<HMODULE>(handle_));
#else
  dlclose(handle_);
#endif
}

void* LoadedLibrary::Lookup(const char* export_name) {
#if defined(_WIN32)
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), export_name));
#else
  return dlsym(handle_, export_name);
#endif
}

}  // namespace ks::engine
