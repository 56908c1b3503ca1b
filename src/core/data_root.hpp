#pragma once
// The optional data root (AVLO_DATAROOT): when set, every file path that a request names
// must lie inside it.
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace core {

// Sets the data root once at start; "" allows any path. The root must exist.
Result<void> SetDataRoot(const std::string& root);
const std::string& DataRoot();

// The path, resolved, when it lies inside the data root (or no root is set); an error
// naming what and the path otherwise. Relative paths resolve against the working
// directory; the longest existing prefix is resolved with its symbolic links, and
// ".." in the part that does not exist yet is refused. An empty path names no file
// and passes.
Result<void> CheckDataPath(std::string_view what, const std::string& path);

}  // namespace core
