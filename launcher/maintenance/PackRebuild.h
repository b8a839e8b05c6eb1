#pragma once
// The rebuild of the main pack without its dead space: a new pack written beside it, flushed, and then
// put in the old one's place in one step. Until that step the old pack is untouched; after a failure the
// half-written new pack is removed.
#include <functional>
#include <string>

class SFileSystem;

namespace launcher {

enum class RebuildResult { PackDoesNotOpen, Failed, Rebuilt };

// Rebuilds the pack at `packPath` through `newPath` with `pack` (closed before and after). Once `stopped` answers
// true the rebuild ends as failed, the pack untouched.
RebuildResult RebuildPack(SFileSystem& pack, const std::string& packPath, const std::string& newPath,
                          const std::function<bool()>& stopped = {});

// Moves `from` over `to` in one step that reaches the disk before it reports success.
bool ReplaceFileAtomically(const std::string& from, const std::string& to);

}  // namespace launcher
