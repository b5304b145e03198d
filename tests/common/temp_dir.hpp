// A fresh folder for one test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

// Reads a whole file for assertions; "<missing>" when it cannot be read.
std::string readFileForTest(const std::filesystem::path& path);
void writeFileForTest(const std::filesystem::path& path, const std::string& content);

// The names in a folder, sorted.
std::vector<std::string> listFolder(const std::filesystem::path& dir);

}  // namespace tarnwick::testing
