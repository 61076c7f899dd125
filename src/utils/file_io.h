// Files through POSIX system calls: the one place that opens, reads, writes,
// flushes, truncates and renames files, so the rest of the code reads as
// logic and a port to another system touches this pair of files only.
//
// Error values carry only the system's description of the error (strerror);
// callers put their own fixed prefix in front.
//
// A File owns its descriptor and closes it when destroyed. Several threads may
// read one File at once (reads carry their own offset); writes, truncation and
// flushes need one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace larkspire {

enum class OpenMode {
  kRead,         // read only; the file must exist
  kReadRegular,  // read only; the file must exist and be a regular file
                 // (a directory or a FIFO is refused, a FIFO without blocking)
  kWrite,        // write only; created (0644) when missing; content kept
  kReadWrite,    // read and write; created (0644) when missing; content kept
  kCreateNew,    // write only; created (0644); fails when the name exists
};

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const { return fd_ >= 0; }

  Result<uint64_t> size() const;
  // Reads exactly `n` bytes at `offset` into `out` (replacing its content);
  // reaching the end of the file first is an error.
  Status read_exact_at(uint64_t offset, size_t n, std::string* out) const;
  // Reads from `offset` to the end of the file.
  Result<std::string> read_to_end(uint64_t offset = 0) const;
  // Reads up to `capacity` bytes at the descriptor's own position and moves
  // it past them; 0 at the end of the file. One reader at a time.
  Result<size_t> read_some(void* out, size_t capacity);
  // Writes all of `data` at `offset`, retrying short writes. On error some
  // prefix of `data` may have reached the file.
  Status write_all_at(uint64_t offset, std::string_view data);
  Status truncate(uint64_t length);
  // fdatasync: the data and what is needed to read it back (the length) reach
  // stable storage.
  Status sync_data();
  // Closes now; a failure to close is reported (the descriptor is gone either
  // way).
  Status close();

 private:
  friend Result<File> open_file(const std::string& path, OpenMode mode);
  friend Result<std::optional<File>> try_lock_file(const std::string& path);
  friend class FileReader;

  // open_file; for kReadRegular also the size, from the same fstat that
  // checks the file's kind.
  static Result<File> open_with_size(const std::string& path, OpenMode mode,
                                     uint64_t* regular_size);

  // Opens `path` read-only (created 0644 when missing; its content and
  // modification time stay as they are) and takes an exclusive advisory lock
  // (flock) on it without waiting. The lock lasts while the returned File
  // stays open, and the system drops it when the process ends, however it
  // ends. Nothing when another open of the file holds the lock: another
  // process, or another open in this one. Fails with the system error when the
  // file cannot be opened or locked for another reason.
  Result<std::optional<File>> try_lock_file(const std::string& path);
  explicit File(int fd) : fd_(fd) {}

  int fd_ = -1;
};

Result<File> open_file(const std::string& path, OpenMode mode);

// Opens `path` read-only (created 0644 when missing; its content and
// modification time stay as they are) and takes an exclusive advisory lock
// (flock) on it without waiting. The lock lasts while the returned File
// stays open, and the system drops it when the process ends, however it
// ends. Nothing when another open of the file holds the lock: another
// process, or another open in this one. Fails with the system error when the
// file cannot be opened or locked for another reason.
Result<std::optional<File>> try_lock_file(const std::string& path);

// A regular file read once from start to end, with its size when it was
// opened: a response announces that size before the first byte of the body,
// and must not send more even when the file grows meanwhile.
class FileReader {
 public:
  // Fails with "Failed to open file: " and the cause for anything that is
  // not a regular file (a directory included).
  static Result<FileReader> open(const std::string& path);

  uint64_t size() const { return size_; }
  // Up to `capacity` bytes; 0 at the end of the file.
  Result<size_t> read(void* out, size_t capacity) { return file_.read_some(out, capacity); }

 private:
  FileReader(File file, uint64_t size) : file_(std::move(file)), size_(size) {}

  File file_;
  uint64_t size_ = 0;
};

// The whole content of the file at `path`.
Result<std::string> read_whole_file(const std::string& path);

// Replaces `to` when it exists.
Status rename_file(const std::string& from, const std::string& to);
// Creates `path` and its missing parents; an existing directory is success.
Status create_directories(const std::string& path);
// Flushes a directory, so that names created or renamed in it survive a
// power loss.
Status sync_directory(const std::string& path);
// The directory part of `path` ("." when it has none).
std::string parent_directory(const std::string& path);

// What the system says about a path, links followed.
struct FileMetadata {
  uint64_t size = 0;
  int64_t modified_unix_seconds = 0;  // negative before 1970
  bool is_regular = false;
  bool is_directory = false;
};
// Fails with the system error ("No such file or directory" when missing).
Result<FileMetadata> file_metadata(const std::string& path);
// Whether something exists at `path` (links followed). A path that cannot be
// inspected for another reason counts as absent.
bool path_exists(const std::string& path);

// The names of the entries of a directory, without "." and "..", in the
// order the system lists them.
Result<std::vector<std::string>> list_directory(const std::string& path);

// Deletes a file (not a directory).
Status remove_file(const std::string& path);

// Makes `data` the whole content of `path` so that a crash or a full disk
// never leaves a partial file behind: the data goes to a new temporary file
// in the same directory (see is_replace_temp_name), is flushed to stable
// storage and renamed over `path`, then the directory is flushed. On any
// failure the temporary file is removed and an earlier file at `path` is
// left as it was. Concurrent calls for the same path each use their own
// temporary file; the last rename wins.
Status replace_file_durably(const std::string& path, std::string_view data);
// Whether `file_name` is a temporary file of replace_file_durably
// ("<target name>.<number>-<number>.tmp"), which a crash can leave behind.
bool is_replace_temp_name(std::string_view file_name);

}  // namespace larkspire
