// A working directory in which cognitive training runs against real parts:
// the generated embedding model, both stores with their writer and
// acknowledgement threads, and the fake upstream registered as the analysis
// endpoint's pool. Everything here fills process-wide slots, so a test
// builds at most one world (each test case runs in a process of its own).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "auto_scheduler/training_clock.h"
#include "config/settings.h"
#include "json_parser/json_value.h"
#include "memory/core_v3.h"
#include "memory/habits_core.h"
#include "support/fake_upstream.h"
#include "support/temp_dir.h"

namespace larkspire::testing {

struct WorldOptions {
  // main.db as it is before the stores start (the index loads it).
  std::string main_db;
  bool embedding_engine = true;
  bool stores = true;
};

class TrainingWorld {
 public:
  explicit TrainingWorld(WorldOptions options = {});
  ~TrainingWorld();

  FakeUpstream upstream;
  TempDir dir;
  LlmEndpointSettings endpoint;  // ai-emotional, pointing at `upstream`

  std::filesystem::path dialogs() const { return dir.path() / "data" / "dialogs"; }
  std::filesystem::path archive() const { return dir.path() / "data" / "archive"; }

  // Starts both stores on ./data with their acknowledgement threads (done
  // by the constructor unless the options say otherwise).
  void start_stores() const;
  // Writes `content` to `relative` under the working directory.
  void write_file(const std::string& relative, const std::string& content) const;
  // Writes a dialog file into ./data/dialogs and returns its path.
  std::filesystem::path write_dialog(const std::string& name, const std::string& text) const;

  // Waits until the record or habit has its location in the index (its
  // write was acknowledged); false after a generous bound.
  bool wait_until_stored(uint64_t record_id) const;
  bool wait_until_habit_stored(uint64_t habit_id) const;

  // Every record of ./data/main.db, every habit of ./data/habits.db, in
  // file order.
  std::vector<MemoryRecord> stored_records() const;
  std::vector<Habit> stored_habits() const;

  // Request bodies received by the fake upstream so far: the prompts.
  std::vector<std::string> prompts() const;

 private:
  std::optional<ScopedChdir> in_dir_;
};

// A clock that always reads `t`.
UnixClock fixed_clock(uint64_t t);

// The analysis model's answer carrying `object_text` as its content.
UpstreamReply model_answer(const std::string& object_text);

// The prompt that a raw_llm_request body carries (the one user message's
// content, unescaped).
std::string prompt_of(const std::string& request);

// {"created_at": t, "messages": [...], "turn_count": n / 2} for messages
// given as (role, content) pairs.
std::string dialog_text(uint64_t created_at,
                        const std::vector<std::pair<std::string, std::string>>& messages);

// An episode of `agent_id` as the consolidation cycle writes it, with the
// given embedding.
MemoryRecord episode(uint64_t id, uint32_t agent_id, std::vector<float> embedding,
                     uint8_t arousal = 100, int8_t valence = 0, uint64_t occurred_at = 0);

// Polls `done` for up to a generous bound.
bool eventually(const std::function<bool()>& done);

}  // namespace larkspire::testing
