#pragma once
// State files are never left half-written: temporary file in the same folder with
// the final permission bits, fsync, rename, fsync of the folder.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace core {

// Creates folder and its missing parents (an existing folder is fine); the failure
// names the folder and the reason.
Result<void> CreateFolders(const std::string& folder);

Result<void> WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode = 0644);
Result<std::string> ReadFile(const std::string& path);

// A data file named by a request: only a regular file is read (a FIFO, a device
// or a folder is refused without waiting on it), and none larger than max_bytes
// ("<path> is larger than <bound_name> (<max_bytes> bytes)"), also when it grows
// while it is read.
Result<std::string> ReadRegularFile(const std::string& path, std::uint64_t max_bytes, std::string_view bound_name);

// Removes the temporary files that WriteFileAtomic left in folder when a process died
// between creating and renaming them ("<name>.tmp.<pid>.<n>"). Files of this process
// and of processes still alive are kept. Returns the names removed; a folder that
// cannot be read gives none.
std::vector<std::string> RemoveStaleTemporaries(const std::string& folder);

// Ends WriteFileAtomic for the rest of the process (an orderly stop): writes not yet
// begun fail, the writes under way get until deadline to finish, and the temporary files
// of those still unfinished then are removed (their rename fails; the complete file stays
// the previous one). Returns the paths removed.
std::vector<std::string> EndStateWrites(std::chrono::steady_clock::time_point deadline);

}  // namespace core
