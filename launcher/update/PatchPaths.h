#pragma once
// Where a listed patch file goes on disk and where it is fetched from.
#include <cstdint>
#include <string>

namespace update {

// The target of a listed file: `installDir` (no trailing separator) + "\" + the folder parts of
// `path` + `name`, joined with single backslashes. False, with a reason in `error`, when the path or name
// is absolute, carries a drive or UNC prefix, a ".." or "." part, a ':' or another character that Windows
// does not allow in names, a device name (CON, NUL, COM1, ...), a part ending in a dot or a blank, or when
// nothing is left of the name or the result would not fit a Windows path with room for a temporary suffix.
bool PatchTargetPath(const std::string& installDir, const std::string& path, const std::string& name,
                     std::string& target, std::string& error);

// The object name of a file's GET request: sub-address + version + path with '/' for '\' + "/" + name.
// False when it would be longer than 255 characters.
bool PatchObjectName(const std::string& subaddress, int32_t version, const std::string& path, const std::string& name,
                     std::string& object);

// The relative download address alone (version, path, "/", name), for messages.
std::string PatchRelativeAddress(int32_t version, const std::string& path, const std::string& name);

}  // namespace update
