// Start-up and the pack code: InitInstance's switch is the one the pack code reads, so what the launcher
// writes into a pack after start-up is enciphered.
#include "LauncherApp.h"

#include "pack/file_crypt.h"
#include "pack/sfile_system.h"

#include "TestFiles.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace {

// Refuses every window while installed: InitInstance runs its whole start-up, and its dialog never
// comes up, so neither does the update worker.
LRESULT CALLBACK RefuseWindows(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_CREATEWND) return 1;
  return ::CallNextHookEx(nullptr, code, wParam, lParam);
}

std::vector<uint8_t> ZlibCompress(const std::vector<uint8_t>& content) {
  uLongf length = compressBound(uLong(content.size()));
  std::vector<uint8_t> out(length);
  EXPECT_EQ(compress(out.data(), &length, content.data(), uLong(content.size())), Z_OK);
  out.resize(length);
  return out;
}

TEST(StartUp, InitInstanceMakesThePackCodeEncipher) {
  g_bEncryptPack = 0;
  HHOOK hook = ::SetWindowsHookExA(WH_CBT, RefuseWindows, nullptr, ::GetCurrentThreadId());
  ASSERT_NE(hook, nullptr);
  const bool result = theApp.InitInstance();
  ::UnhookWindowsHookEx(hook);
  EXPECT_FALSE(result);
  EXPECT_EQ(g_bEncryptPack, 1);

  // A file added to a pack now is stored as zlib's bytes enciphered over their whole blocks.
  std::vector<uint8_t> content;
  for (int i = 0; i < 5000; ++i)
    content.push_back(uint8_t("launcher start-up "[i % 18] + i / 1000));
  test_files::ScratchFolder folder("ks_startup_pack");
  const std::string path = folder.WithSlash() + "tvl.cvf";
  SFileSystem pack;
  ASSERT_EQ(pack.Create(path.c_str()), 1);
  ASSERT_EQ(pack.Open(path.c_str()), 1);
  ASSERT_EQ(pack.AddFile("data.bin", content.data(), int(content.size())), 1);
  SFileHandle* raw = pack.OpenRaw("data.bin");
  ASSERT_NE(raw, nullptr);
  std::vector<uint8_t> expected = ZlibCompress(content);
  CFileCrypt().Encrypt(expected.data(), expected.size());
  EXPECT_EQ(std::vector<uint8_t>(raw->data.get(), raw->data.get() + raw->dataSize), expected);
  pack.CloseFile(raw);
  SFileHandle* file = pack.OpenFile("data.bin");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(file->data.get(), file->data.get() + file->dataSize), content);
  pack.Close();
  g_bEncryptPack = 0;
}

// The patches deliver libraries into the launcher's folder: once started, the launcher takes a library named
// without a folder from the system folder only, in a process of its own here.
TEST(StartUp, LibrariesByNameComeFromTheSystemFolderOnly) {
  std::string folder;
  ASSERT_TRUE(launcher::ModuleFolder(folder));
  const std::string beside = folder + "ks_beside_probe.dll";
  ASSERT_TRUE(::CopyFileW(test_files::WinePath(KS_PLAYER_DLL).c_str(), std::filesystem::path(beside).c_str(), FALSE));
  EXPECT_EXIT(
      {
        launcher::LoadLibrariesFromSystemFolderOnly();
        const bool beside = ::LoadLibraryA("ks_beside_probe.dll") != nullptr;
        const bool system = ::LoadLibraryA("version.dll") != nullptr && ::LoadLibraryA("atl.dll") != nullptr;
        std::exit(!beside && system ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Without the setting it is found (after the check: the process of the check runs this test up to it).
  HMODULE probe = ::LoadLibraryA("ks_beside_probe.dll");
  EXPECT_NE(probe, nullptr);
  if (probe != nullptr) ::FreeLibrary(probe);
  ::DeleteFileA(beside.c_str());
}

}  // namespace
