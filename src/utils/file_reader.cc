#include "utils/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace larkspire {

Result<FileReader> FileReader::open(const std::filesystem::path& path) {
  int fd;
  do {
    // Non-blocking, so that a FIFO in the served tree cannot stall the
    // open; it is refused below like every other non-regular file.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error{std::string("Failed to open file: ") + std::strerror(errno)};
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return Error{std::string("Failed to read file metadata: ") + std::strerror(error)};
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return Error{"Failed to open file: not a regular file"};
  }
  return FileReader(fd, static_cast<uint64_t>(info.st_size));
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult FileReader::read(void* out, size_t capacity) {
  for (;;) {
    const ssize_t n = ::read(fd_, out, capacity);
    if (n >= 0) return IoResult{static_cast<size_t>(n), 0};
    if (errno != EINTR) return IoResult{0, errno};
  }
}

}  // namespace larkspire
