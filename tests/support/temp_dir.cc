/*
 * Provides test helpers: a temporary directory that is deleted with its contents, a scoped change
 * of working directory, a model link and a whole-file reader. TempDir creates a uniquely named
 * folder and, on destruction, restores owner permissions on its subdirectories before removing the
 * tree, ignoring all errors. ScopedChdir records the current directory before switching and
 * switches back on destruction.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace larkspire::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp overwrites the trailing six X characters in place, so the pattern must end with them
  // and data() must give a writable buffer.
  std::string pattern = (fs::temp_directory_path() / "larkspire-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Links are skipped so that only this tree's own directories are made writable, never a link
    // target elsewhere.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  // Errors are ignored because the destructor must not throw.
  fs::remove_all(path_, ignored);
}

fs::path TempDir::write_file(const std::string& relative, const std::string& content) const {
  const fs::path target = path_ / relative;
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << content;
  return target;
}

ScopedChdir::ScopedChdir(const fs::path& dir) : previous_(fs::current_path()) {
  fs::current_path(dir);
}

ScopedChdir::~ScopedChdir() {
  std::error_code ignored;
  fs::current_path(previous_, ignored);
}

void install_test_model(const fs::path& dir) {
  fs::create_directories(dir / "models");
  const fs::path link = dir / "models" / "bge-small-en-v1.5-f32.gguf";
  std::error_code ignored;
  // A link left by an earlier call would make create_symlink fail, so it is removed first.
  fs::remove(link, ignored);
  fs::create_symlink(LARKSPIRE_TEST_MODEL, link);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace larkspire::testing
