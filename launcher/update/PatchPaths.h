#pragma once
// Where a listed patch file goes on disk and where it is fetched from.
#include <cstdint>
#include <functional>
#include <string>

namespace update {

// The target of a listed file: `installDir` (no trailing separator) + "\" + the folder parts of
// `path` + `name`, joined with single backslashes. False, with a reason in `error`, when the path or name
// is absolute, carries a drive or UNC prefix, a ".." or "." part, a ':' or another character that Windows
// does not allow in names, a device name (CON, NUL, COM1, ...), a part ending in a dot or a blank, or when
// nothing is left of the name or the result would not fit a Windows path with room for a temporary suffix.
bool PatchTargetPath(const std::string& installDir, const std::string& path, const std::string& name,
                     std::string& target, std::string& error);

// The launcher's own folder and file name. The install folder is the launcher's folder, where the game's
// programs and libraries are delivered too: the patch road keeps from it only what the launcher's own
// machinery reads (its program, the self-update's files, version markers).
struct LauncherFiles {
  std::string folder;   // without a trailing separator
  std::string ownName;  // the name it runs under ("Morvath.exe" when installed)
};

// The running program's folder and file name; both empty when its path cannot be read whole.
LauncherFiles RunningLauncher();

// Whether a file of this name (without folder) is a pending-version marker: its own name ends in ".ver", in
// any letter case. The roads never place such a name beside the launcher.
bool IsVersionMarkerName(const std::string& name);

// Whether two folder names (without trailing separators) are the same, regardless of case.
bool SameFolder(const std::string& a, const std::string& b);

// False, with a reason in `error`, when the listed file (its `target` from PatchTargetPath) is a
// "new_Launcher.exe" (in any letter case) other than the one the self-update takes (exactly that name, listed
// with the path "\"), or when the first part of `target` below the launcher's folder, the file itself or the
// folder that holds it, is the launcher's own program or a name that goes with it ("Morvath.exe.manifest",
// ".local", ".config"), a version marker ("*.ver"), a self-update file ("update_launcher.*"), a
// "new_Launcher.exe" folder, or a short (8.3) name with a '~' (which may be the alias of any of these). Every
// other name is the game's, programs and libraries included.
bool IsAllowedBesideLauncher(const std::string& target, const std::string& path, const std::string& name,
                             const LauncherFiles& launcher, std::string& error);

// How the file system is asked about a path; tests put their own in place.
struct PathProbe {
  // GetFileAttributes of a path; INVALID_FILE_ATTRIBUTES when it does not exist.
  std::function<unsigned long(const std::string& path)> attributes;
  // The final path of an open file or folder (links resolved); false when it cannot be found.
  std::function<bool(void* handle, std::string& finalPath)> finalPathOfHandle;
  // The final path of a folder; false when it cannot be opened.
  std::function<bool(const std::string& folder, std::string& finalPath)> finalPathOfFolder;
};
const PathProbe& SystemPathProbe();

// False, with a reason in `error`, when a folder below `installDir` on the way to `target`, or `target`
// itself, is a reparse point (junction, symbolic link, mount point).
bool PassesNoLink(const std::string& installDir, const std::string& target, const PathProbe& probe, std::string& error);

// False, with a reason in `error`, when the file open as `handle` does not lie inside `installDir` once
// every link is resolved.
bool LiesInside(void* handle, const std::string& installDir, const PathProbe& probe, std::string& error);

// The install's main pack; roads that merge packs into it never replace it with a file.
constexpr const char* kMainPackName = "tvl.cvf";

// Where the patch road places files: downloaded ones and those the patch-folder merge copies alike.
struct Placement {
  std::string installDir;         // without a trailing separator
  LauncherFiles launcher;         // what the patch road must leave alone
  bool keepsMainPack = false;     // packs are merged into the main pack on this road: no file may replace it
  bool takesNewLauncher = false;  // this road hands over to the self-update's "new_Launcher.exe"
  const PathProbe* probe = &SystemPathProbe();
};

// The one rule for every file the patch road places: `target` from PatchTargetPath, allowed beside the
// launcher (IsAllowedBesideLauncher), no "new_Launcher.exe" on a road that does not take the self-update's,
// not the main pack where `where` keeps it, and no link on the way
// (PassesNoLink). False, with a reason in `error`, refuses the file. The file's final path is checked once it
// is created, with LiesInside.
bool PlacementTarget(const Placement& where, const std::string& path, const std::string& name, std::string& target,
                     std::string& error);

// The object name of a file's GET request: sub-address + version + path with '/' for '\' + "/" + name.
// False when it would be longer than 255 characters.
bool PatchObjectName(const std::string& subaddress, int32_t version, const std::string& path, const std::string& name,
                     std::string& object);

// The relative download address alone (version, path, "/", name), for messages.
std::string PatchRelativeAddress(int32_t version, const std::string& path, const std::string& name);

}  // namespace update
