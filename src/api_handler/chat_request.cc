/*
 * Reads a request body of known length under a wall-clock deadline, then works on the parsed JSON:
 * wants_stream checks the stream flag, select_query picks the query text and
 * apply_sampling_defaults fills in fields the client left out. The functions share no state; the
 * caller reads the body, parses it, then uses the other three.
 */
#include "api_handler/chat_request.h"

#include <algorithm>

namespace larkspire {

BodyRead read_request_body(ConnReader& reader, uint64_t length, std::chrono::seconds deadline) {
  using Clock = std::chrono::steady_clock;
  BodyRead result;
  // Capping the reserve keeps a large declared length from allocating up front: a length of 100000
  // reserves 1024, and the string grows as bytes arrive.
  result.body.reserve(static_cast<size_t>(std::min<uint64_t>(length, BODY_INITIAL_CAPACITY)));
  const Clock::time_point start = Clock::now();
  while (result.body.size() < length) {
    if (Clock::now() - start > deadline) {
      result.status = BodyReadStatus::kTimedOut;
      return result;
    }
    const size_t have = result.body.size();
    const size_t want = static_cast<size_t>(
        std::min<uint64_t>(length - have, static_cast<uint64_t>(BODY_READ_SIZE)));
    // The buffer grows by the requested size so the reader writes in place, then shrinks to what
    // arrived, so body.size() always counts received bytes only.
    result.body.resize(have + want);
    const IoResult read = reader.read(result.body.data() + have, want);
    result.body.resize(have + read.bytes);
    if (!read.ok()) {
      result.status = is_timeout(read.error) ? BodyReadStatus::kTimedOut : BodyReadStatus::kFailed;
      return result;
    }
    // A successful read of zero bytes before `length` is reached means the peer ended the stream.
    if (read.bytes == 0) {
      result.status = BodyReadStatus::kClientClosed;
      return result;
    }
  }
  return result;
}

bool wants_stream(const JsonValue& body) {
  const JsonValue* stream = body.get("stream");
  return stream != nullptr && stream->as_bool() == true;
}

std::string select_query(const JsonValue::ArrayStorage& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const JsonValue* role = it->get("role");
    const JsonValue* content = it->get("content");
    // Walking from the end makes the latest user message win: for [user "a", assistant "b", user
    // "c"] the result is "c".
    if (role == nullptr || role->as_string() != "user") continue;
    if (content == nullptr || !content->is_string()) continue;
    return content->string_payload();
  }
  return {};
}

void apply_sampling_defaults(JsonValue& request, const LlmEndpointSettings& ai) {
  if (!request.contains("temperature")) {
    request.insert("temperature", JsonValue::floating(ai.temperature));
  }
  if (!request.contains("top_p")) request.insert("top_p", JsonValue::floating(ai.top_p));
  if (!request.contains("top_k")) request.insert("top_k", JsonValue::integer(ai.top_k));
  JsonValue* kwargs = request.get("chat_template_kwargs");
  if (kwargs != nullptr && kwargs->is_object()) {
    if (!kwargs->contains("enable_thinking")) {
      kwargs->insert("enable_thinking", JsonValue::boolean(false));
    }
    return;
  }
  JsonValue fresh = JsonValue::object();
  fresh.insert("enable_thinking", JsonValue::boolean(false));
  request.insert("chat_template_kwargs", std::move(fresh));
}

}  // namespace larkspire
