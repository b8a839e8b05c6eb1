#pragma once
// The merge of a patch folder into the install: subfolders named by version numbers ("<folder>\<n>"),
// taken in order from the installed version + 1; patch packs (".cvf") are merged into the main pack
// "tvl.cvf", every other file is copied over the install folder's file of the same name. Used by the main
// dialog's merge thread and by the edition dialogs for their "Version" folder.
#include "update/PatchPaths.h"

#include <cstdint>
#include <functional>
#include <string>

class SFileSystem;

namespace launcher {

enum class PatchMergeResult {
  NothingToMerge,  // no folder for the installed version + 1: nothing changed
  Merged,          // every consecutive version folder was merged
  Failed,          // a file could not be merged or copied; what came before it stays merged
};

struct PatchMergeOutcome {
  PatchMergeResult result = PatchMergeResult::NothingToMerge;
  int32_t lastVersion = 0;  // the highest version merged (Merged only)
  int files = 0;            // files counted in the consecutive version folders
  std::string failure;      // what went wrong (Failed only)
};

struct PatchMergeReport {
  std::function<void(int files)> begin;                   // before the first file, with the file count
  std::function<void(int merged, int files)> fileMerged;  // after each file
};

// Merges the version folders of `patchFolder` after `installedVersion` into `install.installDir`, which must
// be an absolute folder (Failed otherwise, before anything is read). Merging the same folders again gives the
// same install: a patch pack's files replace those of the same name, and no copy of the main pack is made.
// Every other file is placed under the download's rules (update::PlacementTarget, the main pack kept, and
// update::LiesInside once its copy is created); a refused file, or one that is itself a link, fails the merge
// there like a pack that does not merge.
PatchMergeOutcome MergeVersionFolders(const update::Placement& install, const std::string& patchFolder,
                                      int32_t installedVersion, const PatchMergeReport& report);

// Merges the patch pack at `patchPath` (opened with `patch`, closed again) into the pack at `mainPack`.
bool MergePatchPack(SFileSystem& patch, const std::string& patchPath, const std::string& mainPack);

// Copies `from` over `to`, a target that `install` allows: the copy is created new beside `to`, checked to
// lie inside the install folder, flushed, and renamed over `to` in one step. False, with a reason in `error`,
// leaves `to` as it was.
bool CopyFileReplacing(const std::string& from, const std::string& to, const update::Placement& install,
                       std::string& error);

// An absolute folder below a drive or share root; an empty, relative or root folder is refused.
bool IsRemovableFolder(const std::string& folder);

// True when `folder` is `inner` or one of the folders above it (letter case ignored).
bool FolderHolds(const std::string& folder, const std::string& inner);

// Deletes everything inside `folder` and keeps the folder. Links (reparse points) are removed, never
// followed; a folder that is itself a link is refused. False when the folder is refused or something stayed.
bool DeleteFolderContents(const std::string& folder, const update::PathProbe& probe = update::SystemPathProbe());

}  // namespace launcher
