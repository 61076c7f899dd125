// Recording answered chat exchanges as dialog files.
//
// The chat endpoint calls record_exchange once per request that produced a
// non-blank answer, on the HTTP worker thread, any number at once. A
// conversation's file is found through the DialogIndex and rewritten in full
// with every exchange; a conversation the index does not know starts a new
// file. Failures never reach the client.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "dialog_tracker/dialog_format.h"
#include "dialog_tracker/dialog_index.h"
#include "json_parser/json_value.h"
#include "utils/result.h"

namespace larkspire {

// Writes dialog_file_text(messages, created_at) as the whole content of
// `path`, creating its directory (with parents) first if it has vanished.
// The text goes to a temporary file in the same directory, is flushed to
// stable storage and renamed over `path`, and the directory is flushed: a
// failure at any point leaves an earlier file at `path` as it was, and on
// success the new content survives a crash. Does not touch any index.
// Error: "Write error <path>: <system error text>".
Status write_dialog_file(const std::string& path, std::span<const JsonValue> messages,
                         uint64_t created_at);

// Records one exchange: nothing when `messages` is empty or `answer` is
// blank (Unicode white space only). Otherwise resolves the conversation's
// file, keeps its created_at (now for a new file), writes the messages plus
// {"content": answer, "role": "assistant"} and re-keys the index entry under
// the hash of the new content. A failed write leaves the index as resolving
// left it and writes one line to standard error; a hash conflict is
// dropped silently (the newer file merely loses its entry).
void record_exchange(DialogIndex& index, JsonValue::ArrayStorage messages, uint32_t agent_id,
                     std::string_view answer);
// The same on the process-wide index.
void record_exchange(JsonValue::ArrayStorage messages, uint32_t agent_id, std::string_view answer);

}  // namespace larkspire
