// How the stand-in engine reaches the job library: loaded from its file (dlopen or LoadLibrary), or
// linked into the test program (see linked_library.h).
#pragma once

#include <memory>
#include <string>

namespace ks::engine {

using NameResolver = void* (*)(const char* name);

class JobLibrary {
 public:
  virtual ~JobLibrary() = default;
  // The address of an exported name, or null.
  virtual void* Lookup(const char* export_name) = 0;
  // Runs native.initialize with the resolver.
  virtual void Initialize(NameResolver resolve);
};

// The library file; the instance unloads it on destruction.
class LoadedLibrary final : public JobLibrary {
 public:
  // Returns null and fills `error` when the file cannot be loaded.
  static std::unique_ptr<LoadedLibrary> Open(const std::string& path, std::string* error);
  ~LoadedLibrary() override;
  void* Lookup(const char* export_name) override;

 private:
  explicit LoadedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace ks::engine
