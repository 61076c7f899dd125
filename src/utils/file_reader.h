// A regular file opened for sequential reading. Owns its descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "utils/net.h"
#include "utils/result.h"

namespace larkspire {

class FileReader {
 public:
  // Fails for anything that is not a regular file (a directory included),
  // with the system error's description.
  static Result<FileReader> open(const std::filesystem::path& path);

  FileReader(FileReader&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
  FileReader& operator=(FileReader&&) = delete;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // Size when opened.
  uint64_t size() const { return size_; }
  // Up to `capacity` bytes; bytes == 0 at the end of the file. EINTR is
  // retried.
  IoResult read(void* out, size_t capacity);

 private:
  FileReader(int fd, uint64_t size) : fd_(fd), size_(size) {}

  int fd_;
  uint64_t size_;
};

}  // namespace larkspire
