#pragma once
// State files are never left half-written: temporary file in the same folder with
// the final permission bits, fsync, rename, fsync of the folder.
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace core {

Result<void> WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode = 0644);
Result<std::string> ReadFile(const std::string& path);

}  // namespace core
