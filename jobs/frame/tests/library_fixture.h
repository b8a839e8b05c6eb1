// The built library loaded as the engine loads it, with an engine over it: where every test that
// calls the library's entries starts.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine.h"

namespace ks::engine {

// The engine is left uninitialised: hooks and services come first, since initialising binds the
// engine calls.
class LibraryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    library_ = LoadedLibrary::Open(KS_FALDRIN_PATH, &error);
    ASSERT_TRUE(library_) << error;
    engine_ = std::make_unique<Engine>(*library_);
  }
  // An entry by name; a missing one fails the test.
  template <typename Fn>
  Fn Entry(const char* name) {
    Fn fn = engine_->Entry<Fn>(name);
    EXPECT_NE(fn, nullptr) << name;
    return fn;
  }

  std::unique_ptr<LoadedLibrary> library_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace ks::engine
