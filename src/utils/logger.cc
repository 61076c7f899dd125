#include "utils/logger.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string_view>
#include <vector>

#include "utils/time_fmt.h"

namespace larkspire {
namespace {

// Lines are gathered here and reach the file at most this many bytes at a
// time, plus once per batch.
constexpr size_t LOG_BUFFER_SIZE = 8192;
// How long the logger waits for one line before it looks at the batch timer.
constexpr std::chrono::milliseconds RECEIVE_WAIT{100};

// A file opened for appending behind a write buffer. The only place in the
// logger that talks to the operating system.
class AppendFile {
 public:
  // nullptr when the file cannot be opened or created.
  static std::unique_ptr<AppendFile> open(const std::filesystem::path& path) {
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    return std::unique_ptr<AppendFile>(new AppendFile(fd));
  }

  ~AppendFile() {
    (void)flush();
    ::close(fd_);
  }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // False when a write failed; whatever was buffered is then dropped, so a
  // failed batch never reaches the file later in pieces.
  [[nodiscard]] bool append(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > LOG_BUFFER_SIZE && !flush()) return false;
    if (bytes.size() >= LOG_BUFFER_SIZE) return write_all(bytes);
    buffer_.append(bytes);
    return true;
  }

  [[nodiscard]] bool flush() {
    const bool ok = write_all(buffer_);
    buffer_.clear();
    return ok;
  }

 private:
  explicit AppendFile(int fd) : fd_(fd) { buffer_.reserve(LOG_BUFFER_SIZE); }

  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  const int fd_;
  std::string buffer_;  // at most LOG_BUFFER_SIZE bytes, not yet written
};

void write_to_stream(std::FILE* stream, const std::vector<std::string>& batch) {
  for (const std::string& line : batch) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
  }
  std::fflush(stream);
}

class Logger {
 public:
  explicit Logger(const LoggerOptions& options)
      : logs_dir_(options.logs_dir),
        log_time_(options.log_time ? options.log_time : now_log_time),
        error_stream_(options.error_stream ? options.error_stream : stderr) {
    // A first file that cannot be opened means standard error for good.
    date_ = log_date(log_time_());
    file_ = AppendFile::open(day_file(date_));
  }

  // Writes one batch: to the open day file (standard error if that fails),
  // or to standard error in standard-error mode. When the day has changed
  // the batch still goes to the old file, and unless this is the last batch
  // the new day's file is opened for the next one.
  void write_batch(const std::vector<std::string>& batch, bool last) {
    if (batch.empty()) return;
    if (!file_) {
      write_to_stream(error_stream_, batch);
      return;
    }
    const std::string today = log_date(log_time_());
    if (!write_to_file(batch)) write_to_stream(error_stream_, batch);
    if (last || today == date_) return;
    // On failure the old file stays current and the change is retried with
    // the next batch.
    std::unique_ptr<AppendFile> next = AppendFile::open(day_file(today));
    if (next) {
      file_ = std::move(next);
      date_ = today;
    }
  }

 private:
  std::filesystem::path day_file(const std::string& date) const {
    return logs_dir_ / (date + ".log");
  }

  bool write_to_file(const std::vector<std::string>& batch) {
    for (const std::string& line : batch) {
      if (!file_->append(line) || !file_->append("\n")) return false;
    }
    return file_->flush();
  }

  const std::filesystem::path logs_dir_;
  const std::function<std::string()> log_time_;
  std::FILE* const error_stream_;
  std::string date_;                  // the day of file_
  std::unique_ptr<AppendFile> file_;  // nullptr: standard-error mode
};

}  // namespace

void run_logger(Receiver<std::string> queue, const LoggerOptions& options) {
  Logger logger(options);
  std::vector<std::string> batch;
  auto last_write = std::chrono::steady_clock::now();
  for (;;) {
    // Senders post lines without waking this thread; each wait ends after
    // RECEIVE_WAIT at the latest and takes every line queued by then.
    switch (queue.recv_all_for(RECEIVE_WAIT, &batch)) {
      case RecvStatus::kItem:
        break;
      case RecvStatus::kClosed:
        logger.write_batch(batch, /*last=*/true);
        return;
      case RecvStatus::kTimeout:
        break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!batch.empty() && now - last_write >= options.batch_interval) {
      logger.write_batch(batch, /*last=*/false);
      batch.clear();
      last_write = now;
    }
  }
}

}  // namespace larkspire
