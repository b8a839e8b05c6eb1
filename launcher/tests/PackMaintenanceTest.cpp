// The main dialog's upkeep of the main pack under wine (Korean locale, code page 949): error texts from the
// pack's CSV, the merge of numbered patch folders on the merge thread, and the rebuild through the message
// of the options dialog.
#include "LauncherApp.h"
#include "PatchMerge.h"
#include "UpdaterDlg.h"
#include "config/LauncherConfig.h"

#include "HeldRebuild.h"
#include "RoadDialog.h"
#include "Cp949.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using launcher_test::Cp949;
using launcher_test::kLeftOpen;
using launcher_test::RoadDialog;
using TestFolder = test_files::ScratchFolder;
using Tree = std::map<std::string, std::string>;

void ReadTree(SFileSystem& pack, const std::string& prefix, Tree& tree) {
  std::vector<std::pair<std::string, int32_t>> items;
  for (const auto& item : pack.Listing())
    items.emplace_back(item->entry.name, item->entry.type);
  for (const auto& [name, type] : items) {
    if (name == "." || name == "..") continue;
    if (type == kEntryDirectory) {
      ASSERT_EQ(pack.ChangeDir(name.c_str()), 1);
      ReadTree(pack, prefix + name + "/", tree);
      ASSERT_EQ(pack.ChangeDir(".."), 1);
    } else {
      SFileHandle* file = pack.OpenFile(name.c_str());
      ASSERT_NE(file, nullptr) << name;
      tree[prefix + name] = std::string(reinterpret_cast<const char*>(file->data.get()), size_t(file->dataSize));
      pack.CloseFile(file);
    }
  }
}

// The files of the pack at `path`; empty when it does not open.
Tree TreeOf(const std::string& path) {
  SFileSystem pack;
  Tree tree;
  if (pack.Open(path.c_str()) == 1) ReadTree(pack, "/", tree);
  return tree;
}

// A pack at `path` holding `files` ("dir/sub/name" paths).
void MakePack(const std::string& path, const Tree& files) {
  SFileSystem pack;
  ASSERT_EQ(pack.Create(path.c_str()), 1);
  ASSERT_EQ(pack.Open(path.c_str()), 1);
  for (const auto& [name, content] : files) {
    size_t start = 0;
    for (size_t slash; (slash = name.find('/', start)) != std::string::npos; start = slash + 1) {
      ASSERT_EQ(pack.MakeDir(name.substr(start, slash - start).c_str()), 1);
      ASSERT_EQ(pack.ChangeDir(name.substr(start, slash - start).c_str()), 1);
    }
    ASSERT_EQ(pack.AddFile(name.substr(start).c_str(), content.data(), int(content.size())), 1);
    ASSERT_EQ(pack.ChangeDir("/"), 1);
  }
}

std::string ModuleFolder() {
  std::string folder;
  launcher::ModuleFolder(folder);
  return folder;
}

// An install folder that is also the launcher's, as in settings-file mode.
update::Placement BesideLauncher(const std::string& install) {
  update::Placement where;
  where.installDir = install;
  where.launcher = {install, "Morvath.exe"};
  return where;
}

int StoredVersion() {
  return int(::GetPrivateProfileIntA("General", "GVersion", -1, (ModuleFolder() + "Binaries\\Update.ini").c_str()));
}

class PackMaintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher_test::PrepareMainDialog();
    g_bEncryptPack = 1;
    // The version store writes beside this program, in a folder of its own.
    ::CreateDirectoryA((ModuleFolder() + "Binaries").c_str(), nullptr);
    ASSERT_TRUE(
        ::WritePrivateProfileStringA("General", "GVersion", "10", (ModuleFolder() + "Binaries\\Update.ini").c_str()));
  }
  std::string Install() const { return folder.Path().string(); }
  std::string MainPack() const { return Install() + "\\tvl.cvf"; }

  TestFolder folder{"ks_pack_maintenance"};
};

// ---- error texts ----

TEST_F(PackMaintenance, ErrorTextsFromThePackCsvInCodePage949) {
  ASSERT_EQ(::GetACP(), 949u);
  std::string csv = "id\ttext\r\n";  // header
  csv += "; 1\tcomment\r\n\r\n";     // comment and empty line
  csv += "0\t업데이트 준비\r\n";
  csv += "1\r\n";                // an id without text: empty
  csv += "x\tnot a number\r\n";  // not entry 0
  csv += "17\t%s 파일을 열 수 없습니다\tmore\r\n";
  csv += "-5\tout of range\r\n";  // not stored, does not stop
  std::string longText;
  for (int i = 0; i < 200; ++i)
    longText += "한";  // 3 bytes of UTF-8, 2 of code page 949
  csv += "a\r\n";
  csv += "30\tx" + longText + "\r\n";
  csv += "49\tlast\r\n";
  csv += "2\tnever read\r\n";
  MakePack(MainPack(), {{"data/keep.txt", "x"}});
  {
    SFileSystem pack;
    ASSERT_EQ(pack.Open(MainPack().c_str()), 1);
    ASSERT_EQ(pack.MakeDir("data"), 1);
    ASSERT_EQ(pack.ChangeDir("data"), 1);
    ASSERT_EQ(pack.MakeDir("textdata"), 1);
    ASSERT_EQ(pack.ChangeDir("textdata"), 1);
    ASSERT_EQ(pack.AddFile("UpdateError.csv", csv.data(), int(csv.size())), 1);
  }
  CVoskUpdaterDlg dialog(nullptr);
  dialog.m_strInstallPath = Install() + "\\";
  std::strcpy(dialog.m_ErrorTexts[1], "before");
  std::strcpy(dialog.m_ErrorTexts[2], "kept");
  dialog.m_nUpdateServerPort = 3104;
  EXPECT_EQ(dialog.LoadErrorTable(), 1);
  EXPECT_EQ(dialog.m_ErrorTexts[0], Cp949("업데이트 준비"));
  EXPECT_STREQ(dialog.m_ErrorTexts[1], "");
  EXPECT_EQ(dialog.m_ErrorTexts[17], Cp949("%s 파일을 열 수 없습니다"));
  // 1 + 2 * 127 bytes: the next character would be cut in half at 255.
  EXPECT_EQ(dialog.m_ErrorTexts[30], "x" + Cp949(longText.c_str()).substr(0, 254));
  EXPECT_STREQ(dialog.m_ErrorTexts[49], "last");
  EXPECT_STREQ(dialog.m_ErrorTexts[2], "kept");
  EXPECT_EQ(dialog.m_nUpdateServerPort, 3104);
  EXPECT_FALSE(dialog.m_Pack.IsOpen());

  // No main pack: nothing read, and the patch server's port is dropped.
  dialog.m_strInstallPath = Install() + "\\missing";
  EXPECT_EQ(dialog.LoadErrorTable(), 0);
  EXPECT_EQ(dialog.m_nUpdateServerPort, 0);
  EXPECT_STREQ(dialog.m_ErrorTexts[49], "last");
}

// ---- merge ----

// The main dialog running a merge: records its deferred texts and WM_MERGE_DONE, and closes after the merge.
class MergeDialog : public RoadDialog {
 public:
  explicit MergeDialog(Script script) : RoadDialog(nullptr, std::move(script)) {}
  void SetDeferredStatus(const std::string& text) override {
    deferred.push_back(text);
    progress.push_back(m_Progress.GetPos());
    CVoskUpdaterDlg::SetDeferredStatus(text);
  }
  std::vector<std::string> deferred;
  std::vector<int> progress;  // the bar's position as each text came
  std::vector<DWORD> pauses;
  int mergeDone = 0;
  bool timerRunningAfter = true;
  std::function<void(MergeDialog&)> onPause;  // on the merge thread

 protected:
  void Pause(DWORD milliseconds) override {
    pauses.push_back(milliseconds);
    if (onPause) onPause(*this);
  }
  bool OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
    const bool handled = RoadDialog::OnMessage(msg, wParam, lParam, result);
    if (msg == WM_MERGE_DONE) {
      ++mergeDone;
      Post(WM_APP + 0x60);
    } else if (msg == WM_APP + 0x60) {
      // The merge thread has left; the timer must be gone (a second kill fails).
      timerRunningAfter = ::KillTimer(m_hWnd, kDeferredStatusTimer) != 0;
      Finish();
    }
    return handled;
  }
};

class MergeRoad : public PackMaintenance {
 protected:
  void SetUp() override {
    PackMaintenance::SetUp();
    MakePack(MainPack(), {{"a.txt", "old a"}, {"data/b.txt", "old b"}});
    patches = Install() + "\\Version";
  }
  std::string VersionFolder(int version) const { return patches + "\\" + std::to_string(version); }
  void PatchPack(int version, const std::string& name, const Tree& files) {
    ::CreateDirectoryA(patches.c_str(), nullptr);
    ::CreateDirectoryA(VersionFolder(version).c_str(), nullptr);
    MakePack(VersionFolder(version) + "\\" + name, files);
  }
  void PlainFile(int version, const std::string& name, const std::string& content) {
    folder.Write("Version\\" + std::to_string(version) + "\\" + name, content);
  }
  std::unique_ptr<MergeDialog> RunMerge(std::function<void(MergeDialog&)> onPause = nullptr) {
    auto dialog = std::make_unique<MergeDialog>([this](RoadDialog& d) {
      d.m_strInstallPath = Install() + "\\";
      d.m_nInstalledVersion = 10;
      std::strcpy(d.m_ErrorTexts[15], "%d files %s%n");
      std::strcpy(d.m_ErrorTexts[16], "merging");
      std::strcpy(d.m_ErrorTexts[17], "merge failed %s");
      std::strcpy(d.m_ErrorTexts[18], "merged");
      d.StartMerge(patches);
    });
    dialog->onPause = std::move(onPause);
    EXPECT_EQ(dialog->DoModal(), kLeftOpen);
    return dialog;
  }
  std::string patches;
};

TEST_F(MergeRoad, VersionsMergeInOrderWithTheirFilesAndTheVersionIsStored) {
  PatchPack(11, "p11.cvf", {{"a.txt", "a from 11"}, {"data/c.txt", "c from 11"}});
  PlainFile(11, "readme.txt", "readme 11");
  PatchPack(12, "p12.cvf", {{"a.txt", "a from 12"}});
  PatchPack(14, "p14.cvf", {{"a.txt", "a from 14"}});  // after a gap: not merged
  folder.Write("readme.txt", "old readme");

  const auto dialog = RunMerge();
  EXPECT_EQ(TreeOf(MainPack()),
            (Tree{{"/a.txt", "a from 12"}, {"/data/b.txt", "old b"}, {"/data/c.txt", "c from 11"}}));
  EXPECT_EQ(folder.Read("readme.txt"), "readme 11");
  EXPECT_EQ(StoredVersion(), 12);
  EXPECT_EQ(dialog->m_nInstalledVersion, 12);
  EXPECT_EQ(dialog->m_nServerVersion, 12);
  // Entry 15 takes its one "%d"; the other directives stand as written.
  EXPECT_EQ(dialog->deferred, (std::vector<std::string>{"3 files %s%n", "merging", "merging  1 / 3", "merging  2 / 3",
                                                        "merging  3 / 3", "merged"}));
  EXPECT_EQ(dialog->progress, (std::vector<int>{0, 0, 0, 33, 66, 100}));
  EXPECT_EQ(dialog->pauses, (std::vector<DWORD>{2000, 1000}));
  EXPECT_EQ(dialog->m_strStatus, "merged");
  EXPECT_EQ(dialog->mergeDone, 1);
  EXPECT_FALSE(dialog->timerRunningAfter);
  EXPECT_EQ(dialog->m_Progress.GetPos(), 0);
  // The patch folder is emptied and stays.
  EXPECT_TRUE(folder.Exists("Version"));
  EXPECT_FALSE(folder.Exists("Version\\11"));
  EXPECT_FALSE(folder.Exists("Version\\14"));
}

TEST_F(MergeRoad, WithoutTheNextVersionNothingChanges) {
  PatchPack(12, "p12.cvf", {{"a.txt", "a from 12"}});
  const auto dialog = RunMerge();
  EXPECT_EQ(TreeOf(MainPack()), (Tree{{"/a.txt", "old a"}, {"/data/b.txt", "old b"}}));
  EXPECT_EQ(StoredVersion(), 10);
  EXPECT_TRUE(dialog->deferred.empty());
  EXPECT_EQ(dialog->mergeDone, 1);
  EXPECT_FALSE(dialog->timerRunningAfter);
  EXPECT_TRUE(folder.Exists("Version\\12\\p12.cvf"));
}

TEST_F(MergeRoad, ABadPatchPackShowsEntry17AndKeepsVersionAndPatches) {
  PatchPack(11, "p11.cvf", {{"a.txt", "a from 11"}});
  PlainFile(12, "broken.cvf", "SFILESYSTEM");  // a header and nothing else
  const auto dialog = RunMerge();
  EXPECT_EQ(dialog->deferred.back(), "merge failed %s");
  EXPECT_EQ(dialog->m_strStatus, "merge failed %s");
  EXPECT_EQ(StoredVersion(), 10);
  EXPECT_EQ(dialog->m_nInstalledVersion, 10);
  EXPECT_TRUE(folder.Exists("Version\\11\\p11.cvf"));
  EXPECT_TRUE(folder.Exists("Version\\12\\broken.cvf"));
  EXPECT_EQ(dialog->mergeDone, 1);
  EXPECT_FALSE(dialog->timerRunningAfter);
  // The main pack opens and reads; what was merged before the bad pack stays merged.
  EXPECT_EQ(TreeOf(MainPack()), (Tree{{"/a.txt", "a from 11"}, {"/data/b.txt", "old b"}}));
}

TEST_F(MergeRoad, NoRebuildWhileTheMergeWritesThePack) {
  PatchPack(11, "p11.cvf", {{"a.txt", "a from 11"}});
  int pauses = 0;
  const auto dialog = RunMerge([&](MergeDialog& d) {
    if (pauses++ == 0) {
      EXPECT_EQ(d.Deliver(WM_OPTIMIZE_PACK), 0);  // the options dialog asks meanwhile
    }
  });
  EXPECT_EQ(dialog->messages, std::vector<std::string>{"Optimized fail!!"});
  EXPECT_FALSE(folder.Exists("Optimized.sfs"));
  EXPECT_EQ(StoredVersion(), 11);
  EXPECT_EQ(TreeOf(MainPack()), (Tree{{"/a.txt", "a from 11"}, {"/data/b.txt", "old b"}}));
}

TEST_F(MergeRoad, MergingTwiceGivesTheSamePackAsOnce) {
  PatchPack(11, "p11.cvf", {{"a.txt", "a from 11"}, {"data/b.txt", "b from 11"}, {"new/d.txt", "d"}});
  PlainFile(11, "readme.txt", "readme 11");
  launcher::PatchMergeOutcome first = launcher::MergeVersionFolders(BesideLauncher(Install()), patches, 10, {});
  ASSERT_EQ(first.result, launcher::PatchMergeResult::Merged);
  const Tree once = TreeOf(MainPack());
  launcher::PatchMergeOutcome second = launcher::MergeVersionFolders(BesideLauncher(Install()), patches, 10, {});
  ASSERT_EQ(second.result, launcher::PatchMergeResult::Merged);
  EXPECT_EQ(second.lastVersion, 11);
  EXPECT_EQ(TreeOf(MainPack()), once);
  EXPECT_EQ(once.at("/a.txt"), "a from 11");
  EXPECT_EQ(once.at("/new/d.txt"), "d");
  EXPECT_EQ(folder.Read("readme.txt"), "readme 11");
}

// Versions kept in the patch folder are merged at every start until the version is stored: a run done
// again adds nothing to the main pack, whether it merged or failed, and later versions still win.
TEST_F(MergeRoad, MergingARunAgainDoesNotGrowThePack) {
  PatchPack(11, "p11.cvf", {{"a.txt", "a from 11"}, {"data/c.txt", "c from 11"}});
  PatchPack(12, "p12.cvf", {{"a.txt", "a from 12"}, {"data/c.txt", "c from 12"}, {"data/d.txt", "d"}});
  const auto size = [&] { return std::filesystem::file_size(MainPack()); };
  ASSERT_EQ(launcher::MergeVersionFolders(BesideLauncher(Install()), patches, 10, {}).result,
            launcher::PatchMergeResult::Merged);
  const auto once = size();
  const Tree merged = TreeOf(MainPack());
  EXPECT_EQ(
      merged,
      (Tree{{"/a.txt", "a from 12"}, {"/data/b.txt", "old b"}, {"/data/c.txt", "c from 12"}, {"/data/d.txt", "d"}}));
  for (int start = 0; start < 3; ++start) {
    ASSERT_EQ(launcher::MergeVersionFolders(BesideLauncher(Install()), patches, 10, {}).result,
              launcher::PatchMergeResult::Merged);
    EXPECT_EQ(size(), once) << "start " << start;
  }
  EXPECT_EQ(TreeOf(MainPack()), merged);

  // Version 13 turns the file "data\b.txt" into a folder, which the main pack refuses: the run fails at
  // every start and the pack stays as the first failed run left it.
  PatchPack(13, "p13.cvf", {{"new.txt", "new"}, {"data/b.txt/inner", "i"}});
  ASSERT_EQ(launcher::MergeVersionFolders(BesideLauncher(Install()), patches, 10, {}).result,
            launcher::PatchMergeResult::Failed);
  const auto failed = size();
  EXPECT_EQ(failed, once);
  for (int start = 0; start < 3; ++start) {
    ASSERT_EQ(launcher::MergeVersionFolders(BesideLauncher(Install()), patches, 10, {}).result,
              launcher::PatchMergeResult::Failed);
    EXPECT_EQ(size(), failed) << "start " << start;
  }
  EXPECT_EQ(TreeOf(MainPack()), merged);
}

// The merge places files by the download's own rules: the launcher and what goes with it, its self-update
// files, version markers, the main pack and links are refused, and the merge fails there with the install as
// it was. The game's programs and libraries beside the launcher are placed and the version goes on.
TEST_F(MergeRoad, FilesTheDownloadWouldRefuseFailTheMerge) {
  folder.Write("Morvath.exe", "launcher");
  struct Case {
    const char* name;
    bool placed;
  } cases[] = {
      {"readme.txt", true},    {"version.dll", true},          {"WINMM.dll", true},
      {"Morvath.exe", false},  {"morvath.exe.local", false},   {"Morvath.exe.manifest", false},
      {"TVL.CVF", false},      {"update_launcher.bat", false}, {"update_launcher.done", false},
      {"MORVAT~1.EXE", false}, {"winspool.drv", true},         {"x.ocx", true},
      {"5.ver", false},        {"notes.version", true},        {"_Tvl.exe", true},
      {"Tvl.dll", true},       {"new_Launcher.exe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = folder.Read(c.name);  // the launcher, the main pack, or nothing
    PlainFile(11, c.name, "from the patch");
    const launcher::PatchMergeOutcome outcome =
        launcher::MergeVersionFolders(BesideLauncher(Install()), patches, 10, {});
    EXPECT_EQ(outcome.result, c.placed ? launcher::PatchMergeResult::Merged : launcher::PatchMergeResult::Failed);
    EXPECT_EQ(outcome.lastVersion, c.placed ? 11 : 0);
    EXPECT_EQ(folder.Read(c.name), c.placed ? "from the patch" : before) << outcome.failure;
    EXPECT_FALSE(folder.Exists(std::string(c.name) + ".merge"));
    EXPECT_EQ(TreeOf(MainPack()), (Tree{{"/a.txt", "old a"}, {"/data/b.txt", "old b"}}));
    ASSERT_TRUE(launcher::DeleteFolderContents(patches));
  }
  // A launcher elsewhere leaves the install's libraries to the patches; the main pack stays out of reach.
  update::Placement apart = BesideLauncher(Install());
  apart.launcher.folder = Install() + "\\Launcher";
  PlainFile(11, "engine.dll", "engine");
  EXPECT_EQ(launcher::MergeVersionFolders(apart, patches, 10, {}).result, launcher::PatchMergeResult::Merged);
  EXPECT_EQ(folder.Read("engine.dll"), "engine");
  PlainFile(11, "Tvl.cvF", "not a pack");
  EXPECT_EQ(launcher::MergeVersionFolders(apart, patches, 10, {}).result, launcher::PatchMergeResult::Failed);
  EXPECT_EQ(TreeOf(MainPack()), (Tree{{"/a.txt", "old a"}, {"/data/b.txt", "old b"}}));
}

TEST_F(MergeRoad, OnePatchPackOfTheInstallFolder) {
  MakePack(Install() + "\\patch.cvf", {{"a.txt", "patched"}});
  CVoskUpdaterDlg dialog(nullptr);
  dialog.m_strInstallPath = Install();
  EXPECT_FALSE(dialog.MergePatch("..\\patch.cvf"));
  EXPECT_FALSE(dialog.MergePatch(Install() + "\\patch.cvf"));
  EXPECT_FALSE(dialog.MergePatch("missing.cvf"));
  EXPECT_TRUE(dialog.MergePatch("patch.cvf"));
  EXPECT_FALSE(folder.Exists("patch.cvf"));
  EXPECT_EQ(TreeOf(MainPack()).at("/a.txt"), "patched");
}

TEST(PatchFolders, OnlyFoldersBelowARootAreEmptied) {
  struct Case {
    const char* folder;
    bool removable;
  };
  const Case cases[] = {{"", false},
                        {"Version", false},
                        {".\\Version", false},
                        {"C:\\", false},
                        {"C:", false},
                        {"C:\\Version\\..", false},
                        {"C:\\.", false},
                        {"\\\\server\\share", false},
                        {"\\\\server\\share\\", false},
                        {"C:Version", false},
                        {"C:\\Version", true},
                        {"\\\\server\\share\\Version", true}};
  for (const Case& c : cases)
    EXPECT_EQ(launcher::IsRemovableFolder(c.folder), c.removable) << c.folder;
  EXPECT_TRUE(launcher::FolderHolds("C:\\Game", "c:\\game"));
  EXPECT_TRUE(launcher::FolderHolds("C:\\Game\\", "C:\\GAME\\bin"));
  EXPECT_FALSE(launcher::FolderHolds("C:\\Game\\Version", "C:\\Game"));
  EXPECT_FALSE(launcher::FolderHolds("C:\\Ga", "C:\\Game"));

  TestFolder install("ks_patch_install");
  install.Write("tvl.cvf", "main pack");
  install.Write("Version\\11\\a.txt", "a");
  CVoskUpdaterDlg dialog(nullptr);
  dialog.m_strInstallPath = install.Path().string() + "\\";
  for (const std::string& refused :
       {std::string(), std::string("Version"), install.Path().string(), install.Path().parent_path().string()}) {
    dialog.m_strPatchFolder = refused;
    EXPECT_FALSE(dialog.DeleteFolder(0, "")) << refused;
  }
  EXPECT_FALSE(dialog.DeleteFolder(1, "C:\\*.*"));
  EXPECT_TRUE(install.Exists("tvl.cvf"));
  EXPECT_TRUE(install.Exists("Version\\11\\a.txt"));
  dialog.m_strPatchFolder = install.Path().string() + "\\Version";
  EXPECT_TRUE(dialog.DeleteFolder(0, ""));
  EXPECT_FALSE(install.Exists("Version\\11"));
  EXPECT_TRUE(install.Exists("Version"));
  // A merge into a folder that is not absolute does nothing.
  EXPECT_EQ(launcher::MergeVersionFolders(BesideLauncher(""), install.Path().string() + "\\Version", 10, {}).result,
            launcher::PatchMergeResult::Failed);
}

TEST(PatchFolders, LinksAreRemovedNotFollowed) {
  TestFolder patches("ks_patch_links");
  TestFolder outside("ks_patch_outside");
  patches.Write("11\\a.txt", "a");
  outside.Write("keep\\kept.txt", "kept");
  const std::string link = patches.Path().string() + "\\11\\link";
  if (!::CreateSymbolicLinkA(link.c_str(), (outside.Path() / "keep").string().c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY))
    GTEST_SKIP() << "no directory links here";
  ASSERT_NE(::GetFileAttributesA(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  EXPECT_TRUE(launcher::DeleteFolderContents(patches.Path().string()));
  EXPECT_FALSE(patches.Exists("11"));
  EXPECT_TRUE(patches.Exists(""));
  EXPECT_EQ(outside.Read("keep\\kept.txt"), "kept");
}

// Wine makes no links, so the folder itself is shown as one by the probe: nothing inside it is touched.
TEST(PatchFolders, AFolderThatIsItselfALinkIsNotEmptied) {
  TestFolder patches("ks_patch_linked_folder");
  patches.Write("11\\a.txt", "a");
  const std::string linked = patches.Path().string();
  update::PathProbe probe = update::SystemPathProbe();
  probe.attributes = [&](const std::string& path) -> unsigned long {
    const unsigned long real = ::GetFileAttributesA(path.c_str());
    return path == linked ? real | FILE_ATTRIBUTE_REPARSE_POINT : real;
  };
  EXPECT_FALSE(launcher::DeleteFolderContents(linked, probe));
  EXPECT_FALSE(launcher::DeleteFolderContents(linked + "\\", probe));
  EXPECT_EQ(patches.Read("11\\a.txt"), "a");
  EXPECT_TRUE(launcher::DeleteFolderContents(linked, update::SystemPathProbe()));
  EXPECT_FALSE(patches.Exists("11"));
}

// ---- rebuild ----

// The main dialog that closes once its rebuild worker has reported. With `hold` set, the worker waits
// for that event before it rebuilds.
class RebuildDialog : public RoadDialog {
 public:
  explicit RebuildDialog(Script script, PacketChannel* channel = nullptr) : RoadDialog(channel, std::move(script)) {}
  HANDLE hold = nullptr;
  std::atomic<int> rebuilds{0};
  std::atomic<bool> sawStop{false};
  int reports = 0;
  std::function<void(RebuildDialog&)> onReport;

 protected:
  launcher::RebuildResult RebuildMainPack(const std::string& pack, const std::string& newPack,
                                          const std::function<bool()>& stopped) override {
    ++rebuilds;
    if (ks::test::HoldRebuild(hold, stopped)) sawStop = true;
    return CVoskUpdaterDlg::RebuildMainPack(pack, newPack, stopped);
  }
  bool OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
    const bool handled = RoadDialog::OnMessage(msg, wParam, lParam, result);
    if (msg == WM_REBUILD_DONE) {
      ++reports;
      if (onReport) onReport(*this);
      Finish();
    }
    return handled;
  }
};

class Rebuild : public PackMaintenance {
 protected:
  void SetUp() override {
    PackMaintenance::SetUp();
    std::string big;
    for (int i = 0; i < 30000; ++i)
      big += char('a' + (i * 7919) % 26);
    MakePack(MainPack(), {{"a.txt", "alpha"}, {"gone.bin", big}, {"data/b.bin", big + "b"}, {"data/c.txt", "gamma"}});
    SFileSystem pack;
    ASSERT_EQ(pack.Open(MainPack().c_str()), 1);
    ASSERT_EQ(pack.Delete("gone.bin"), 1);
    ASSERT_EQ(pack.ChangeDir("data"), 1);
    ASSERT_EQ(pack.Delete("c.txt"), 1);
  }
  // Sends the options dialog's request to the main dialog; returns its message boxes once the rebuild
  // worker has reported.
  std::vector<std::string> Optimize(std::string* status = nullptr) {
    RebuildDialog dialog([&](RoadDialog& d) {
      d.m_strInstallPath = Install() + "\\";
      std::strcpy(d.m_ErrorTexts[17], "%s%d cannot be opened");
      EXPECT_EQ(d.Deliver(WM_OPTIMIZE_PACK), 0);
    });
    dialog.onReport = [&](RebuildDialog& d) {
      if (status != nullptr) *status = d.m_strStatus;
      EXPECT_FALSE(d.m_Pack.IsOpen());
    };
    EXPECT_EQ(dialog.DoModal(), kLeftOpen);
    EXPECT_EQ(dialog.reports, 1);
    return dialog.messages;
  }
};

TEST_F(Rebuild, DeadSpaceGoesAndEveryFileStaysByteForByte) {
  const Tree before = TreeOf(MainPack());
  const auto sizeBefore = std::filesystem::file_size(folder.Path() / "tvl.cvf");
  EXPECT_EQ(Optimize(), std::vector<std::string>{"sucessfully Optimized!"});
  EXPECT_LT(std::filesystem::file_size(folder.Path() / "tvl.cvf"), sizeBefore - 20000);
  EXPECT_EQ(TreeOf(MainPack()), before);
  EXPECT_EQ(before.size(), 2u);
  EXPECT_FALSE(folder.Exists("Optimized.sfs"));
}

TEST_F(Rebuild, AFailureKeepsThePackAsItWas) {
  const std::string bytes = folder.Read("tvl.cvf");
  // The new pack cannot be written where a folder holds its name.
  folder.Write("Optimized.sfs\\held", "x");
  EXPECT_EQ(Optimize(), std::vector<std::string>{"Optimized fail!!"});
  EXPECT_EQ(folder.Read("tvl.cvf"), bytes);
}

TEST_F(Rebuild, WithoutThePackTheStatusLineShowsEntry17) {
  std::filesystem::remove(folder.Path() / "tvl.cvf");
  std::string status;
  EXPECT_TRUE(Optimize(&status).empty());
  EXPECT_EQ(status, MainPack() + "%d cannot be opened");
  EXPECT_FALSE(folder.Exists("Optimized.sfs"));
}

// The window keeps answering while the rebuild runs: a second request and a merge are refused, and
// the one rebuild shows its box when it ends.
TEST_F(Rebuild, TheWindowAnswersWhileItRunsAndASecondRequestIsRefused) {
  const Tree before = TreeOf(MainPack());
  MakePack(Install() + "\\p.cvf", {{"x.txt", "patch"}});
  HANDLE release = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(release, nullptr);
  RebuildDialog dialog([&](RoadDialog& d) {
    d.m_strInstallPath = Install() + "\\";
    EXPECT_EQ(d.Deliver(WM_OPTIMIZE_PACK), 0);  // returns while the worker waits
    EXPECT_TRUE(d.RebuildRunning());
    EXPECT_EQ(d.Deliver(WM_OPTIMIZE_PACK), 0);
    EXPECT_FALSE(d.MergePatch("p.cvf")) << "the merge writes the pack the rebuild reads";
    EXPECT_TRUE(d.messages.empty());
    ::SetEvent(release);
  });
  dialog.hold = release;
  EXPECT_EQ(dialog.DoModal(), kLeftOpen);
  ::CloseHandle(release);
  EXPECT_EQ(dialog.rebuilds, 1);
  EXPECT_EQ(dialog.reports, 1);
  EXPECT_EQ(dialog.messages, std::vector<std::string>{"sucessfully Optimized!"});
  EXPECT_EQ(TreeOf(MainPack()), before);
  EXPECT_TRUE(folder.Exists("p.cvf"));
}

// The main pack has one holder at a time: no rebuild while the update worker runs, and a download or game start
// asked for during a rebuild comes when it has ended.
TEST_F(Rebuild, RefusedWhileTheUpdateWorkerRuns) {
  const std::string bytes = folder.Read("tvl.cvf");
  RebuildDialog dialog([&](RoadDialog& d) {
    d.m_strInstallPath = Install() + "\\";
    d.m_bBusy = 1;  // the worker runs (its download writes the pack)
    EXPECT_EQ(d.Deliver(WM_OPTIMIZE_PACK), 0);
    EXPECT_FALSE(d.RebuildRunning());
    d.m_bBusy = 0;
    d.Finish();
  });
  EXPECT_EQ(dialog.DoModal(), kLeftOpen);
  EXPECT_EQ(dialog.rebuilds, 0);
  EXPECT_EQ(dialog.messages, std::vector<std::string>{"Optimized fail!!"});
  EXPECT_EQ(folder.Read("tvl.cvf"), bytes);
}

TEST_F(Rebuild, TheWorkerAndTheGameAskedForDuringARebuildStartWhenItEnds) {
  for (const bool withFiles : {true, false}) {
    SCOPED_TRACE(withFiles ? "list reply: the update worker" : "nothing to download: the game");
    launcher_test::FakeChannel channel;
    HANDLE release = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(release, nullptr);
    int workerStartsDuring = -1, gameStartsDuring = -1;
    RebuildDialog dialog(
        [&](RoadDialog& d) {
          d.m_strInstallPath = Install() + "\\";
          d.m_nInstalledVersion = 30;
          d.Deliver(WM_OPTIMIZE_PACK);
          ASSERT_TRUE(d.RebuildRunning());
          d.Deliver(WM_NET_CONNECTED);
          channel.incoming.push_back(launcher_test::Reply85(31, withFiles ? 2 : 0));
          if (withFiles) channel.incoming.push_back(launcher_test::List96());
          d.Deliver(WM_TIMER, 0);
          workerStartsDuring = d.workerStarts;
          gameStartsDuring = d.gameStarts;
          ::SetEvent(release);
        },
        &channel);
    dialog.hold = release;
    dialog.DoModal();
    ::CloseHandle(release);
    EXPECT_EQ(workerStartsDuring, 1) << "the download would write the pack the rebuild rewrites";
    EXPECT_EQ(gameStartsDuring, 0) << "the game would read the pack the rebuild rewrites";
    EXPECT_EQ(dialog.reports, 1);
    EXPECT_EQ(dialog.workerStarts, withFiles ? 2 : 1);
    EXPECT_EQ(dialog.gameStarts, withFiles ? 0 : 1);
    EXPECT_EQ(dialog.messages, std::vector<std::string>{"sucessfully Optimized!"});
  }
}

// A merge asked for while the worker's start waits for a rebuild does not take its place: the worker starts when
// the rebuild has ended, and the merge, which would write the pack beside it, is refused at once.
TEST_F(Rebuild, AMergeAskedForAfterTheWorkerDoesNotReplaceIt) {
  launcher_test::FakeChannel channel;
  HANDLE release = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(release, nullptr);
  RebuildDialog dialog(
      [&](RoadDialog& d) {
        d.m_strInstallPath = Install() + "\\";
        d.m_nInstalledVersion = 30;
        d.Deliver(WM_OPTIMIZE_PACK);
        ASSERT_TRUE(d.RebuildRunning());
        d.Deliver(WM_NET_CONNECTED);
        channel.incoming.push_back(launcher_test::Reply85(31, 2));
        channel.incoming.push_back(launcher_test::List96());
        d.Deliver(WM_TIMER, 0);
        d.StartMerge(Install() + "\\Version");
        ::SetEvent(release);
      },
      &channel);
  dialog.hold = release;
  EXPECT_EQ(dialog.DoModal(), kLeftOpen);
  ::CloseHandle(release);
  EXPECT_EQ(dialog.reports, 1);
  EXPECT_EQ(dialog.workerStarts, 2) << "the worker's start was dropped";
  EXPECT_TRUE(dialog.m_strPatchFolder.empty()) << "the merge ran beside the worker";
  EXPECT_FALSE(dialog.MergeRunning());
}

// While the worker's start waits for a rebuild no worker runs: the button, Enter and Esc close the dialog at
// once, as they do with no worker, and nothing starts when the rebuild ends.
TEST_F(Rebuild, APressWhileTheWorkerWaitsClosesTheDialog) {
  const struct {
    const char* name;
    int id;
    INT_PTR result;
  } presses[] = {{"button", IDC_CANCEL_BUTTON, IDOK}, {"Enter", IDOK, IDOK}, {"Esc", IDCANCEL, IDCANCEL}};
  for (const auto& press : presses) {
    SCOPED_TRACE(press.name);
    launcher_test::FakeChannel channel;
    HANDLE release = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(release, nullptr);
    bool closed = false;
    RebuildDialog dialog(
        [&](RoadDialog& d) {
          d.m_strInstallPath = Install() + "\\";
          d.m_nInstalledVersion = 30;
          d.Deliver(WM_OPTIMIZE_PACK);
          ASSERT_TRUE(d.RebuildRunning());
          d.Deliver(WM_NET_CONNECTED);
          channel.incoming.push_back(launcher_test::Reply85(31, 2));
          channel.incoming.push_back(launcher_test::List96());
          d.Deliver(WM_TIMER, 0);
          ASSERT_EQ(d.m_bBusy, 1);
          d.Deliver(WM_COMMAND, MAKEWPARAM(press.id, BN_CLICKED));
          closed = !d.Open();
          ::SetEvent(release);
        },
        &channel);
    dialog.hold = release;
    EXPECT_EQ(dialog.DoModal(), press.result);
    ::CloseHandle(release);
    EXPECT_TRUE(closed) << "the press was swallowed";
    EXPECT_EQ(dialog.m_bBusy, 0);
    EXPECT_EQ(dialog.workerStarts, 1);
    EXPECT_EQ(dialog.gameStarts, 0);
  }
}

// The dialog closed while a rebuild runs: the rebuild stops with the window, and the pack stays as it was.
TEST_F(Rebuild, ClosingTheDialogStopsTheRebuild) {
  const std::string bytes = folder.Read("tvl.cvf");
  HANDLE release = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);  // never set
  ASSERT_NE(release, nullptr);
  auto dialog = std::make_unique<RebuildDialog>([&](RoadDialog& d) {
    d.m_strInstallPath = Install() + "\\";
    d.Deliver(WM_OPTIMIZE_PACK);
    ASSERT_TRUE(d.RebuildRunning());
    d.Finish();
  });
  dialog->hold = release;
  EXPECT_EQ(dialog->DoModal(), kLeftOpen);
  EXPECT_TRUE(dialog->sawStop);
  EXPECT_FALSE(dialog->RebuildRunning());
  EXPECT_EQ(dialog->reports, 0);
  dialog.reset();
  ::CloseHandle(release);
  EXPECT_EQ(folder.Read("tvl.cvf"), bytes);
  EXPECT_FALSE(folder.Exists("Optimized.sfs"));
}

}  // namespace
