#pragma once
// A fresh folder of its own under the system's temporary folder, removed with
// everything in it when the object goes out of scope: also when a failed ASSERT
// returns from the test early, or an exception unwinds it.
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace testfiles {

class TempDir {
 public:
  // "<tmp>/avlo_<name>_XXXXXX": unique even between test binaries run at once.
  explicit TempDir(std::string_view name) {
    std::string templ = (std::filesystem::temp_directory_path() / ("avlo_" + std::string(name) + "_XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + templ);
    }
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace testfiles
