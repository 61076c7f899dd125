// The access-log writer: one thread owns the day's log file and writes the
// lines that connection handlers put on log_queue, in batches about once a
// second, so that request handling never waits for the disk. Handlers may
// queue lines with Sender::post (no wake-up of this thread per line): it
// looks at the queue at least every 100 ms.
//
// Files are named "<logs_dir>/YYYY-MM-DD.log" after log_date(now_log_time()).
// The first batch written after local midnight still goes to the old day's
// file; the new file is opened right after it and used from the next batch.
// If the first file cannot be opened, every line goes to standard error for
// the rest of the process; a batch whose write fails goes to standard error
// and the next batch tries the file again; a new day's file that cannot be
// opened leaves the old one in use, retried at the next batch.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "utils/channel.h"

namespace larkspire {

struct LoggerOptions {
  // Directory of the day files; created by start-up, never by the logger.
  std::filesystem::path logs_dir = "logs";
  // Source of the current log time text (names the day file). Empty means
  // now_log_time.
  std::function<std::string()> log_time;
  // A non-empty batch is written once this much time has passed since the
  // previous batch write.
  std::chrono::milliseconds batch_interval{1000};
  // Where lines go when the file cannot take them. nullptr means stderr.
  std::FILE* error_stream = nullptr;
};

// The logger thread's body. Returns once every Sender of `queue` is gone and
// everything queued has been written and flushed.
void run_logger(Receiver<std::string> queue, const LoggerOptions& options = {});

}  // namespace larkspire
