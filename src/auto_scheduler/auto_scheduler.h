// The thread "auto-scheduler": the one background thread of cognitive
// training. It wakes every poll interval and, one step after the other,
// probes the analysis endpoint, learns the files dropped into ./input, runs
// the consolidation cycle (dialog files become episodes) when its cool-down
// has passed and the sleep cycle (clusters of episodes become thread
// summaries) when its cool-down has passed.
//
// Each cycle reads the clock once; that one value decides both gates and is
// the time recorded for the runs. The times of the last runs live in memory
// only; after a restart the gates fall back to the newest episode and thread
// summary in the MemoryIndex, so that a restart does not run either cycle
// early.
//
// The thread is never joined and has no stop request: it ends with the
// process, wherever it is.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>

#include "auto_scheduler/endpoint_probe.h"
#include "auto_scheduler/training_clock.h"
#include "config/settings.h"

namespace larkspire {

// "Never ran" for the times below.
inline constexpr int64_t NEVER = std::numeric_limits<int64_t>::min();
// The cycle time (Unix seconds) of the last consolidation run that reported
// a clean result, and of the last sleep run (any result). Written only by
// the scheduler thread.
extern std::atomic<int64_t> LAST_CONSOLIDATION;
extern std::atomic<int64_t> LAST_SLEEP;

inline constexpr std::string_view SCHEDULER_SPAWN_FAILED = "Failed to spawn auto-scheduler thread";

struct SchedulerSettings {
  LlmEndpointSettings endpoint;  // ai-emotional
  uint64_t poll_interval = 30;   // seconds
  int64_t consolidation_cooldown = 3600;
  int64_t sleep_cooldown = 21600;
};

// What one cycle calls. The server's defaults are from
// default_scheduler_operations(); tests substitute their own.
struct SchedulerOperations {
  UnixClock clock;
  std::function<void(std::chrono::seconds)> sleep;
  std::function<bool(const LlmEndpointSettings&)> endpoint_reachable;
  std::function<bool()> input_present;  // ./input exists
  std::function<void()> load_input_files;
  std::function<bool(const LlmEndpointSettings&, const UnixClock&)> run_consolidation;
  std::function<void(const LlmEndpointSettings&, const UnixClock&)> run_sleep;
};
SchedulerOperations default_scheduler_operations();

// One cycle after the wake-up: probe, input, the consolidation gate and run,
// the sleep gate and run. Updates LAST_CONSOLIDATION and LAST_SLEEP.
void run_scheduler_cycle(const SchedulerSettings& settings, const SchedulerOperations& ops);

// Starts "auto-scheduler" running, for ever, a sleep of the poll interval
// and a cycle, with `ops` (the defaults when not given). Only the first call
// in a process starts a thread and returns true; a thread that cannot be
// created ends the process with "Failed to spawn auto-scheduler thread". An
// endpoint host that is not a numeric address could never be probed: it is
// counted with report_startup_error (the thread still starts, and its cycles
// find the endpoint unreachable).
bool start_auto_scheduler(const SchedulerSettings& settings);
bool start_auto_scheduler(const SchedulerSettings& settings, SchedulerOperations ops);

}  // namespace larkspire
