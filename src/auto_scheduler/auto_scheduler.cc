#include "auto_scheduler/auto_scheduler.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "auto_scheduler/narrative.h"
#include "auto_scheduler/tools_handler.h"
#include "input_loader/input_loader.h"
#include "memory/memory_index.h"
#include "utils/process_state.h"
#include "utils/thread.h"

namespace larkspire {

std::atomic<int64_t> LAST_CONSOLIDATION{NEVER};
std::atomic<int64_t> LAST_SLEEP{NEVER};

namespace {

// now - then in seconds, saturated to the signed 64-bit range (a time
// after now gives a negative span, which never passes a cool-down).
int64_t seconds_since(uint64_t now, __int128 then) {
  const __int128 span = static_cast<__int128>(now) - then;
  return static_cast<int64_t>(std::clamp<__int128>(span, std::numeric_limits<int64_t>::min(),
                                                   std::numeric_limits<int64_t>::max()));
}

int64_t as_cycle_time(uint64_t now) {
  return static_cast<int64_t>(std::min<uint64_t>(now, std::numeric_limits<int64_t>::max()));
}

// The newest occurred_at of the active entries of `kind`; nothing when
// there is none (or no index).
std::optional<uint64_t> newest_occurrence(RecordKind kind) {
  std::optional<uint64_t> newest;
  with_memory_index([&](MemoryIndex& index) {
    for (const MemoryMeta& m : index.entries()) {
      if (!m.active || m.kind != kind) continue;
      if (!newest || m.occurred_at > *newest) newest = m.occurred_at;
    }
  });
  return newest;
}

bool consolidation_due(uint64_t now, int64_t cooldown) {
  const int64_t last = LAST_CONSOLIDATION.load();
  if (last != NEVER) return seconds_since(now, last) >= cooldown;
  // After a start: the newest episode tells when the last run was.
  const std::optional<uint64_t> newest_episode = newest_occurrence(RecordKind::Episode);
  return !newest_episode || seconds_since(now, *newest_episode) >= cooldown;
}

bool sleep_due(uint64_t now, int64_t cooldown) {
  if (!newest_occurrence(RecordKind::Episode)) return false;
  const int64_t last = LAST_SLEEP.load();
  const std::optional<uint64_t> newest_summary = newest_occurrence(RecordKind::ThreadSummary);
  if (newest_summary) {
    int64_t since = seconds_since(now, *newest_summary);
    if (last != NEVER) since = std::min(since, seconds_since(now, last));
    return since >= cooldown;
  }
  return last == NEVER || seconds_since(now, last) >= cooldown;
}

std::mutex scheduler_started_mu;  // guards scheduler_started
bool scheduler_started = false;

}  // namespace

SchedulerOperations default_scheduler_operations() {
  SchedulerOperations ops;
  ops.clock = wall_clock();
  ops.sleep = [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); };
  ops.endpoint_reachable = endpoint_reachable;
  ops.input_present = [] {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::path(INPUT_DIR), error);
  };
  ops.load_input_files = [] { load_input_files(); };
  ops.run_consolidation = [](const LlmEndpointSettings& endpoint, const UnixClock& clock) {
    return run_consolidation(endpoint, clock);
  };
  ops.run_sleep = [](const LlmEndpointSettings& endpoint, const UnixClock& clock) {
    run_sleep(endpoint, clock);
  };
  return ops;
}

void run_scheduler_cycle(const SchedulerSettings& settings, const SchedulerOperations& ops) {
  const uint64_t now = ops.clock();
  // An endpoint that is down would fail every narration: nothing is read,
  // moved or recorded until it answers again.
  if (!ops.endpoint_reachable(settings.endpoint)) return;
  if (ops.input_present()) ops.load_input_files();

  if (consolidation_due(now, settings.consolidation_cooldown)) {
    // A run that was not clean leaves the time alone: the next cycle tries again.
    if (ops.run_consolidation(settings.endpoint, ops.clock)) {
      LAST_CONSOLIDATION.store(as_cycle_time(now));
    }
  }

  if (sleep_due(now, settings.sleep_cooldown)) {
    ops.run_sleep(settings.endpoint, ops.clock);
    LAST_SLEEP.store(as_cycle_time(now));
  }
}

bool start_auto_scheduler(const SchedulerSettings& settings) {
  return start_auto_scheduler(settings, default_scheduler_operations());
}

bool start_auto_scheduler(const SchedulerSettings& settings, SchedulerOperations ops) {
  {
    std::lock_guard<std::mutex> lock(scheduler_started_mu);
    if (scheduler_started) return false;
    scheduler_started = true;
  }
  if (!endpoint_address_is_numeric(settings.endpoint)) report_startup_error();
  const Status spawned = spawn_detached("auto-scheduler", [settings, ops = std::move(ops)] {
    for (;;) {
      ops.sleep(std::chrono::seconds(settings.poll_interval));
      run_scheduler_cycle(settings, ops);
    }
  });
  if (!spawned.is_ok()) exit_with_message(SCHEDULER_SPAWN_FAILED);
  return true;
}

}  // namespace larkspire
