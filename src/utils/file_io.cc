/*
 * Wraps POSIX file descriptors in a move-only File that closes its descriptor when destroyed, and
 * adds free functions for whole-file reads, renames, directory syncs, listings and locks. Failures
 * come back as Error or Status holding only the strerror text. Positional reads and writes loop in
 * pieces of at most MAX_TRANSFER and retry on EINTR until the whole range is done.
 * replace_file_durably writes data to a uniquely named temporary file beside the target, syncs and
 * closes it, renames it over the target, then syncs the parent directory. is_replace_temp_name
 * recognises temporary files that were left behind.
 */
#include "utils/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace larkspire {
namespace {

// The message is strerror's text alone; create_replace_temp detects EEXIST by comparing against
// exactly this text.
Error system_error(int error_number) {
  return Error{std::strerror(error_number)};
}
Status system_status(int error_number) {
  return Status::error(std::strerror(error_number));
}

// Reads of one call are limited so that a huge request never reaches the
// kernel as one transfer larger than it accepts (Linux caps near 2 GiB).
constexpr size_t MAX_TRANSFER = size_t{1} << 30;

}  // namespace

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// Setting other to -1 leaves exactly one owner to close the descriptor.
File::File(File&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

// Without the self check, a self-move would close its own descriptor and then keep using it.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<uint64_t> File::size() const {
  struct stat info;
  if (::fstat(fd_, &info) != 0) return system_error(errno);
  return static_cast<uint64_t>(info.st_size);
}

// out is sized to n up front and pread fills it in place; a short read continues at offset+done,
// so a 3 GiB request becomes three 1 GiB transfers.
Status File::read_exact_at(uint64_t offset, size_t n, std::string* out) const {
  out->resize(n);
  size_t done = 0;
  while (done < n) {
    const size_t chunk = std::min(n - done, MAX_TRANSFER);
    const ssize_t got = ::pread(fd_, out->data() + done, chunk, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      out->clear();
      return system_status(errno);
    }
    // Zero bytes means the file ends before offset+n; looping would never finish.
    if (got == 0) {
      out->clear();
      return Status::error("unexpected end of file");
    }
    done += static_cast<size_t>(got);
  }
  return Status::ok();
}

// The length comes from fstat first. An offset at or past the end gives an empty string, and a
// file that shrinks before the read fails with "unexpected end of file".
Result<std::string> File::read_to_end(uint64_t offset) const {
  Result<uint64_t> length = size();
  if (!length) return Error{length.error()};
  if (*length <= offset) return std::string();
  std::string content;
  Status read = read_exact_at(offset, static_cast<size_t>(*length - offset), &content);
  if (!read) return read;
  return content;
}

// One read from the descriptor's current position, unlike the positional methods. It may return
// fewer bytes than asked, and 0 at end of file.
Result<size_t> File::read_some(void* out, size_t capacity) {
  for (;;) {
    const ssize_t got = ::read(fd_, out, std::min(capacity, MAX_TRANSFER));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return system_error(errno);
  }
}

Status File::write_all_at(uint64_t offset, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const size_t chunk = std::min(data.size() - done, MAX_TRANSFER);
    const ssize_t put = ::pwrite(fd_, data.data() + done, chunk, static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return system_status(errno);
    }
    // A regular file never accepts zero bytes without an error; treat it as
    // one rather than loop forever.
    if (put == 0) return system_status(EIO);
    done += static_cast<size_t>(put);
  }
  return Status::ok();
}

Status File::truncate(uint64_t length) {
  while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return system_status(errno);
  }
  return Status::ok();
}

Status File::sync_data() {
  if (::fdatasync(fd_) != 0) return system_status(errno);
  return Status::ok();
}

// fd_ is cleared before close so the destructor cannot close the number a second time.
Status File::close() {
  if (fd_ < 0) return Status::ok();
  const int fd = fd_;
  fd_ = -1;
  // The descriptor is released even when close reports an error; retrying
  // could close a descriptor another thread has just been given.
  if (::close(fd) != 0) return system_status(errno);
  return Status::ok();
}

Result<File> File::open_with_size(const std::string& path, OpenMode mode,
                                  uint64_t* regular_size) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::kRead:
      flags |= O_RDONLY;
      break;
    case OpenMode::kReadRegular:
      // Non-blocking, so that opening a FIFO cannot wait for a writer.
      flags |= O_RDONLY | O_NONBLOCK;
      break;
    case OpenMode::kWrite:
      flags |= O_WRONLY | O_CREAT;
      break;
    case OpenMode::kReadWrite:
      flags |= O_RDWR | O_CREAT;
      break;
    case OpenMode::kCreateNew:
      flags |= O_WRONLY | O_CREAT | O_EXCL;
      break;
  }
  int fd;
  do {
    // The 0644 mode is used only when O_CREAT creates the file, and the umask still applies.
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return system_error(errno);
  // Wrapping the descriptor at once makes the early returns below close it.
  File file(fd);
  if (mode == OpenMode::kReadRegular) {
    struct stat info;
    if (::fstat(fd, &info) != 0) return system_error(errno);
    if (!S_ISREG(info.st_mode)) return Error{"not a regular file"};
    // The size comes from the same fstat, so the caller needs no second call.
    if (regular_size != nullptr) *regular_size = static_cast<uint64_t>(info.st_size);
  }
  return file;
}

Result<File> open_file(const std::string& path, OpenMode mode) {
  return File::open_with_size(path, mode, nullptr);
}

// Creates the lock file if it is missing. It returns an empty optional when another holder has the
// lock and an error on any other failure; the lock lasts while the returned File stays open.
Result<std::optional<File>> try_lock_file(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return system_error(errno);
  File file(fd);
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) return std::optional<File>(std::move(file));
  if (errno == EWOULDBLOCK) return std::optional<File>();
  return system_error(errno);
}

Result<FileReader> FileReader::open(const std::string& path) {
  uint64_t size = 0;
  Result<File> file = File::open_with_size(path, OpenMode::kReadRegular, &size);
  if (!file) return Error{"Failed to open file: " + file.error()};
  return FileReader(std::move(*file), size);
}

Result<std::string> read_whole_file(const std::string& path) {
  Result<File> file = open_file(path, OpenMode::kRead);
  if (!file) return Error{file.error()};
  return file->read_to_end(0);
}

Status rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return system_status(errno);
  return Status::ok();
}

Status create_directories(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return Status::error(std::strerror(error.value()));
  return Status::ok();
}

// Syncing the directory makes renames and creations inside it durable; errno is saved because
// close could overwrite it.
Status sync_directory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return system_status(errno);
  const int result = ::fsync(fd);
  const int error_number = errno;
  ::close(fd);
  if (result != 0) return system_status(error_number);
  return Status::ok();
}

// A bare file name has an empty parent, which becomes "." so that sync_directory gets a path it
// can open.
std::string parent_directory(const std::string& path) {
  std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? std::string(".") : parent;
}

Result<FileMetadata> file_metadata(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return system_error(errno);
  FileMetadata metadata;
  metadata.size = static_cast<uint64_t>(info.st_size);
  metadata.modified_unix_seconds = static_cast<int64_t>(info.st_mtim.tv_sec);
  metadata.is_regular = S_ISREG(info.st_mode);
  metadata.is_directory = S_ISDIR(info.st_mode);
  return metadata;
}

bool path_exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// readdir returns null both at the end and on error, so errno is cleared before each call to tell
// the two apart. Names come in readdir's order, with "." and ".." left out.
Result<std::vector<std::string>> list_directory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return system_error(errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int error_number = errno;
  ::closedir(dir);
  if (error_number != 0) return system_error(error_number);
  return names;
}

Status remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return system_status(errno);
  return Status::ok();
}

namespace {

constexpr std::string_view REPLACE_TEMP_SUFFIX = ".tmp";

// Distinct temporary names within the process; the process id keeps two
// processes apart, O_EXCL any leftover of an earlier process.
std::atomic<uint64_t> replace_temp_counter{0};

// Opens a new temporary file beside `path`; its name in `*temp_path`.
Result<File> create_replace_temp(const std::string& path, std::string* temp_path) {
  // Names look like "data.log.1234-7.tmp". The atomic counter keeps threads apart, and after 101
  // opens that all hit EEXIST, that error is returned.
  for (int attempt = 0;; ++attempt) {
    *temp_path = path + "." + std::to_string(::getpid()) + "-" +
                 std::to_string(replace_temp_counter.fetch_add(1)) +
                 std::string(REPLACE_TEMP_SUFFIX);
    Result<File> file = open_file(*temp_path, OpenMode::kCreateNew);
    // A name left by an earlier process with the same id: take the next.
    if (file.is_ok() || file.error() != std::strerror(EEXIST) || attempt >= 100) return file;
  }
}

}  // namespace

// The order matters: the data is synced before the rename, so a crash leaves either the old file
// or the complete new one. On failure the temporary file is closed (a second close is harmless)
// and unlinked.
Status replace_file_durably(const std::string& path, std::string_view data) {
  std::string temp_path;
  Result<File> temp = create_replace_temp(path, &temp_path);
  if (!temp) return temp.status();
  Status status = temp->write_all_at(0, data);
  if (status) status = temp->sync_data();
  if (status) status = temp->close();
  if (status) status = rename_file(temp_path, path);
  if (!status) {
    (void)temp->close();
    (void)::unlink(temp_path.c_str());
    return status;
  }
  return sync_directory(parent_directory(path));
}

// For "data.log.1234-7.tmp", removing the suffix and splitting at the last dot gives "1234-7",
// which has digits on both sides of the dash. A dot at index 0 means an empty target name, which
// is rejected.
bool is_replace_temp_name(std::string_view file_name) {
  if (!file_name.ends_with(REPLACE_TEMP_SUFFIX)) return false;
  file_name.remove_suffix(REPLACE_TEMP_SUFFIX.size());
  // "<target>.<pid>-<counter>"
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view numbers = file_name.substr(dot + 1);
  const size_t dash = numbers.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == numbers.size()) return false;
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (i != dash && (numbers[i] < '0' || numbers[i] > '9')) return false;
  }
  return true;
}

}  // namespace larkspire
