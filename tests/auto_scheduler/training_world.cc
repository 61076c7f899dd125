/*
 * Builds the process-wide test world and reads back what the stores wrote. The constructor
 * emplaces in_dir_ before anything that uses a relative path, writes main.db before the stores
 * start so the index loads it, loads the embedding model, starts both stores and registers a pool
 * aimed at the fake upstream. The wait helpers poll the in-memory indexes through eventually(),
 * while stored_records() and stored_habits() parse the database files directly, so a test can
 * compare acknowledged writes with what reached disk.
 */
#include "training_world.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "json_parser/json_parser.h"
#include "json_parser/json_writer.h"
#include "memory/embedding_engine.h"
#include "memory/habits_core.h"
#include "memory/habits_writer.h"
#include "memory/memory_index.h"
#include "memory/memory_startup.h"
#include "memory/writer_actor.h"
#include "pool/pool_registry.h"
#include "pool/upstream_pool.h"

namespace larkspire::testing {

namespace fs = std::filesystem;

TrainingWorld::TrainingWorld(WorldOptions options) {
  // Must come first: later steps use paths relative to the working directory, such as data/main.db
  // here and ./data in start_stores().
  in_dir_.emplace(dir.path());
  fs::create_directories(dir.path() / "data");
  // An empty main_db writes no file, so the stores start without a main.db from the test.
  if (!options.main_db.empty()) write_file("data/main.db", options.main_db);
  if (options.embedding_engine) {
    install_test_model(dir.path());
    install_llama_log_filter();
    // EXPECT rather than ASSERT: a failure is recorded but construction goes on.
    EXPECT_TRUE(init_embedding_engine().is_ok());
  }
  if (options.stores) start_stores();
  // The same pool fills both registry arguments, and its flag starts false.
  std::shared_ptr<UpstreamPool> pool =
      UpstreamPool::create(upstream.address(), 5, std::make_shared<std::atomic<bool>>(false));
  EXPECT_TRUE(fill_pool_registry(pool, pool).is_ok());
  // The endpoint addresses the fake upstream on loopback, so analysis requests land in
  // upstream.requests(), which prompts() reads.
  endpoint.llm_host = "127.0.0.1";
  endpoint.llm_port = upstream.port();
  endpoint.llm_response_timeout_secs = 60;
  endpoint.max_tokens = 512;
}

TrainingWorld::~TrainingWorld() {
  // Leaves the directory explicitly before the remaining members, dir among them, are destroyed.
  in_dir_.reset();
}

void TrainingWorld::start_stores() const {
  const Status chain = start_memory_chain("./data");
  EXPECT_TRUE(chain.is_ok()) << (chain.is_ok() ? "" : chain.message());
  start_memory_ack_processor();
  start_habits_ack_processor();
}

void TrainingWorld::write_file(const std::string& relative, const std::string& content) const {
  dir.write_file(relative, content);
}

fs::path TrainingWorld::write_dialog(const std::string& name, const std::string& text) const {
  return dir.write_file("data/dialogs/" + name, text);
}

// done runs at least once, even past the deadline, and the result is true as soon as it returns
// true; otherwise it is re-run every 5 ms until 60 s have passed. For example, a condition that
// turns true after 12 ms is met on about the third poll.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool TrainingWorld::wait_until_stored(uint64_t record_id) const {
  return eventually([&] {
    bool stored = false;
    with_memory_index([&](MemoryIndex& index) {
      const MemoryMeta* meta = index.find(record_id);
      // A nonzero db_size marks a record whose write was acknowledged; a record found with db_size
      // 0 keeps the loop polling.
      stored = meta != nullptr && meta->db_size != 0;
    });
    return stored;
  });
}

bool TrainingWorld::wait_until_habit_stored(uint64_t habit_id) const {
  return eventually([&] {
    bool stored = false;
    with_habits_index([&](HabitsIndex& index) {
      const HabitMeta* meta = index.find(habit_id);
      // Same test as wait_until_stored, using habit_db_size.
      stored = meta != nullptr && meta->habit_db_size != 0;
    });
    return stored;
  });
}

std::vector<MemoryRecord> TrainingWorld::stored_records() const {
  const std::string bytes = read_file(dir.path() / "data" / "main.db");
  std::vector<MemoryRecord> records;
  // Records lie back to back and each parse gives its length. The loop stops at the first bytes
  // that do not parse, so a torn tail is left out rather than failing. Empty bytes give an empty
  // vector.
  for (size_t pos = 0; pos < bytes.size();) {
    std::optional<ParsedRecord> parsed = parse_record(bytes, pos);
    if (!parsed) break;
    pos += parsed->length;
    records.push_back(std::move(parsed->record));
  }
  return records;
}

std::vector<Habit> TrainingWorld::stored_habits() const {
  const std::string bytes = read_file(dir.path() / "data" / "habits.db");
  std::vector<Habit> habits;
  for (size_t pos = 0; pos < bytes.size();) {
    std::optional<ParsedHabit> parsed = parse_habit(bytes, pos);
    if (!parsed) break;
    pos += parsed->length;
    habits.push_back(std::move(parsed->habit));
  }
  return habits;
}

std::vector<std::string> TrainingWorld::prompts() const {
  std::vector<std::string> prompts;
  // A request without a readable JSON body still adds an entry, as an empty string, so indexes
  // match upstream.requests().
  for (const std::string& request : upstream.requests()) prompts.push_back(prompt_of(request));
  return prompts;
}

UnixClock fixed_clock(uint64_t t) {
  // t is captured by value, so the clock keeps reading it after the caller's variable is gone.
  return [t] { return t; };
}

UpstreamReply model_answer(const std::string& object_text) {
  return UpstreamReply::json(completion_json(object_text), Framing::kContentLength,
                             /*keep_alive=*/true);
}

std::string prompt_of(const std::string& request) {
  // The body starts after the first blank line. A body {"messages":[{"content":"hi"}]} yields hi.
  // A missing separator, unparsable JSON, no messages or non-string content all give an empty
  // string.
  const size_t body = request.find("\r\n\r\n");
  if (body == std::string::npos) return "";
  JsonParseResult parsed = json_parser::parse(std::string_view(request).substr(body + 4));
  if (!parsed) return "";
  const JsonValue* messages = parsed.value().get("messages");
  if (messages == nullptr || messages->size() == 0) return "";
  const JsonValue* content = messages->elements()[0].get("content");
  return content != nullptr && content->is_string() ? content->string_payload() : "";
}

std::string dialog_text(uint64_t created_at,
                        const std::vector<std::pair<std::string, std::string>>& messages) {
  JsonValue list = JsonValue::array();
  for (const auto& [role, content] : messages) {
    JsonValue message = JsonValue::object();
    message.insert("role", JsonValue::string(role));
    message.insert("content", JsonValue::string(content));
    list.push_back(std::move(message));
  }
  JsonValue dialog = JsonValue::object();
  dialog.insert("created_at", JsonValue::integer(static_cast<int64_t>(created_at)));
  // Integer division counts only complete pairs, so three messages give turn_count 1.
  dialog.insert("turn_count", JsonValue::integer(static_cast<int64_t>(messages.size() / 2)));
  dialog.insert("messages", std::move(list));
  return to_json_text(dialog);
}

MemoryRecord episode(uint64_t id, uint32_t agent_id, std::vector<float> embedding, uint8_t arousal,
                     int8_t valence, uint64_t occurred_at) {
  MemoryRecord r;
  r.id = id;
  r.agent_id = agent_id;
  r.kind = RecordKind::Episode;
  r.valence = valence;
  r.arousal = arousal;
  r.dominance = 128;
  r.self_relevance = r.certainty = r.familiarity = r.retrieval_difficulty = 0.5f;
  // An occurred_at of 0 means unset, and the time is then derived from the id: id 3 gives
  // 1700000003. stored_at copies whichever value results.
  r.occurred_at = occurred_at == 0 ? 1700000000 + id : occurred_at;
  r.stored_at = r.occurred_at;
  r.tier = 1;
  r.counter_3 = 1;
  r.aux_float_1 = 0.5f;
  r.thread_id = 0x1a2b;
  r.mood = r.reactivity = r.agency = r.integration = 0.5f;
  r.active = true;
  r.text = "episode " + std::to_string(id) + " [shift: ]";
  r.embedding = std::move(embedding);
  r.keys = {"k"};
  return r;
}

}  // namespace larkspire::testing
