// Small helpers shared by the tests: temporary folders, child processes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace mirlot::test {

/// A fresh directory under the system's temporary folder, removed with its
/// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ProcessResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string out;     // standard output
  std::string err;     // standard error
};

/// Runs a program with arguments (no shell; a bare name is looked up in PATH) and an environment of extra
/// "NAME=value" entries added to the current one, and collects its output.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                         const std::filesystem::path& cwd = {});

/// Where the build put the program and the shipped libraries.
std::filesystem::path BinDir();
/// Where the build put test programs and test-only libraries.
std::filesystem::path TestBinDir();

/// The project's source tree.
std::filesystem::path SourceDir();

/// The whole content of a file.
std::string ReadFile(const std::filesystem::path& p);

}  // namespace mirlot::test
