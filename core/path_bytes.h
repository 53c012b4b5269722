#pragma once
// File names that are not UTF-8. Status entries carry decoded paths (for display and for every
// comparison), so such a name comes back with U+FFFD in it and no longer names the file on disk;
// before git is given the path, it is mapped back to the bytes git printed.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace varnel::worktree {

// The bytes git printed for a status entry's decoded path: a name with U+FFFD in it is looked up
// in a fresh status (run without optional locks); more than one match is refused rather than
// guessed. Any other path is returned as it is.
Result<std::string> real_path(const std::filesystem::path& workdir, std::string_view path);

}  // namespace varnel::worktree
