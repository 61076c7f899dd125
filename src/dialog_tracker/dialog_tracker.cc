#include "dialog_tracker/dialog_tracker.h"

#include <cstdio>

#include "utils/file_io.h"
#include "utils/time_fmt.h"
#include "utils/utf8.h"

namespace larkspire {

namespace {

// A failed write loses the exchange for good (the client already has its
// answer), so the operator hears of it; one line, written at once.
void report_lost_exchange(const std::string& message) {
  const std::string line = message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Status write_dialog_file(const std::string& path, std::span<const JsonValue> messages,
                         uint64_t created_at) {
  // The directory may have been removed while the server runs; a dialog is
  // worth recreating it for. A failure here shows in the write below.
  (void)create_directories(parent_directory(path));
  Status written = replace_file_durably(path, dialog_file_text(messages, created_at));
  if (!written) return Status::error("Write error " + path + ": " + written.message());
  return Status::ok();
}

void record_exchange(DialogIndex& index, JsonValue::ArrayStorage messages, uint32_t agent_id,
                     std::string_view answer) {
  if (messages.empty() || trim_whitespace(answer).empty()) return;
  const std::string path = index.resolve_dialog_path(messages, agent_id);
  const uint64_t created_at = index.dialog_created_at(path).value_or(wall_clock_unix_seconds());

  JsonValue reply = JsonValue::object();
  reply.insert("role", JsonValue::string("assistant"));
  // Answers are assembled from parsed JSON strings and so are UTF-8; a
  // stray invalid byte must still not reach the file as it is.
  reply.insert("content", JsonValue::string(is_valid_utf8(answer) ? std::string(answer)
                                                                  : decode_utf8_lossy(answer)));
  messages.push_back(std::move(reply));

  Status written = write_dialog_file(path, messages, created_at);
  if (!written) {
    index.abandon_new_file(path);
    report_lost_exchange(written.message());
    return;
  }
  // A conflict means another file holds the same messages; this one only
  // loses its entry, and its next exchange starts yet another file.
  (void)index.register_dialog(messages, path, messages.size() / 2, created_at);
}

void record_exchange(JsonValue::ArrayStorage messages, uint32_t agent_id, std::string_view answer) {
  record_exchange(dialog_index(), std::move(messages), agent_id, answer);
}

}  // namespace larkspire
