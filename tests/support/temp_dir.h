// Temporary working directories for tests.
#pragma once

#include <filesystem>
#include <string>

namespace larkspire::testing {

// A fresh directory under the system's temporary folder, removed with
// everything in it when the object is destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `relative` (parents created) and returns its path.
  std::filesystem::path write_file(const std::string& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// Changes the working directory for the lifetime of the object.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::filesystem::path& dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::filesystem::path previous_;
};

// Links the generated stand-in model into `dir` at the path the server
// loads it from (models/bge-small-en-v1.5-f32.gguf).
void install_test_model(const std::filesystem::path& dir);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace larkspire::testing
