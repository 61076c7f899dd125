// The scheduler's cycle and gates with a fixed clock and recorded
// operations, the reachability probe against real sockets, and the start of
// the thread.
#include "auto_scheduler/auto_scheduler.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "memory/memory_index.h"
#include "support/fake_upstream.h"
#include "training_world.h"
#include "utils/process_state.h"

namespace larkspire {
namespace {

using testing::episode;
using testing::FakeUpstream;

constexpr uint64_t T0 = 1700000000;

// The operations of a cycle, recording what was called, at a clock the test
// moves.
class ScriptedCycle {
 public:
  // The cooldowns are in seconds of the scripted clock: 1800 between consolidations and 7200
  // between sleeps. The sleep operation does nothing, so a cycle never waits.
  ScriptedCycle() {
    settings.poll_interval = 30;
    settings.consolidation_cooldown = 1800;
    settings.sleep_cooldown = 7200;
    ops.clock = [this] { return now; };
    ops.sleep = [](std::chrono::seconds) {};
    ops.endpoint_reachable = [this](const LlmEndpointSettings&) { return reachable; };
    ops.input_present = [this] { return input_present; };
    ops.load_input_files = [this] { calls.push_back("input"); };
    // This operation records the time of the clock handed to it and, unless told not to, indexes
    // an episode at that time. It returns consolidation_clean, and a false return leaves
    // LAST_CONSOLIDATION unchanged, as the unclean-run test shows.
    ops.run_consolidation = [this](const LlmEndpointSettings&, const UnixClock& clock) {
      calls.push_back("consolidation@" + std::to_string(clock()));
      if (consolidation_makes_episode) index_episode(clock());
      return consolidation_clean;
    };
    ops.run_sleep = [this](const LlmEndpointSettings&, const UnixClock& clock) {
      calls.push_back("sleep@" + std::to_string(clock()));
    };
  }

  // One cycle at `t`; the calls it made.
  std::vector<std::string> cycle_at(uint64_t t) {
    now = t;
    calls.clear();
    run_scheduler_cycle(settings, ops);
    return calls;
  }

  static void index_episode(uint64_t occurred_at, RecordKind kind = RecordKind::Episode) {
    // The counter is shared by every instance and test, so each indexed record gets a new id and
    // none replaces an earlier one.
    static uint64_t next_id = 1;
    MemoryRecord r = episode(next_id++, 1, {1.0f, 0.0f}, 100, 0, occurred_at);
    r.kind = kind;
    with_memory_index([&](MemoryIndex& index) { index_record(index, r); });
  }

  SchedulerSettings settings;
  SchedulerOperations ops;
  uint64_t now = T0;
  bool reachable = true;
  bool input_present = true;
  bool consolidation_clean = true;
  bool consolidation_makes_episode = true;
  std::vector<std::string> calls;
};

using Calls = std::vector<std::string>;

std::string at(const char* what, uint64_t t) {
  return std::string(what) + "@" + std::to_string(t);
}

class SchedulerGates : public ::testing::Test {
 protected:
  // The last-run times are process-wide atomics and the index is global, so each test starts from
  // an empty index with NEVER for both times.
  void SetUp() override {
    ASSERT_TRUE(install_memory_index(MemoryIndex()).is_ok());
    LAST_CONSOLIDATION.store(NEVER);
    LAST_SLEEP.store(NEVER);
  }
};

TEST_F(SchedulerGates, AFreshStartRunsEverythingOnceThenWaitsForTheCooldowns) {
  ScriptedCycle s;
  // A cycle calls in this order: input files, consolidation, sleep. With both times at NEVER, all
  // three run and store T0.
  EXPECT_EQ(s.cycle_at(T0), (Calls{"input", at("consolidation", T0), at("sleep", T0)}));
  EXPECT_EQ(LAST_CONSOLIDATION.load(), int64_t(T0));
  EXPECT_EQ(LAST_SLEEP.load(), int64_t(T0));
  EXPECT_EQ(s.cycle_at(T0 + 30), (Calls{"input"}));
  EXPECT_EQ(s.cycle_at(T0 + 1799), (Calls{"input"}));
  // The cooldown is inclusive: 1799 s after T0 is too early and 1800 s runs consolidation. Sleep
  // still waits for 7200 s, although each consolidation made a new episode.
  EXPECT_EQ(s.cycle_at(T0 + 1800), (Calls{"input", at("consolidation", T0 + 1800)}));
  EXPECT_EQ(s.cycle_at(T0 + 7200),
            (Calls{"input", at("consolidation", T0 + 7200), at("sleep", T0 + 7200)}));
}

TEST_F(SchedulerGates, AnUncleanConsolidationRunsAgainAtTheNextCycle) {
  ScriptedCycle s;
  s.consolidation_clean = false;
  s.consolidation_makes_episode = false;
  EXPECT_EQ(s.cycle_at(T0), (Calls{"input", at("consolidation", T0)}));  // no episode: no sleep
  EXPECT_EQ(s.cycle_at(T0 + 30), (Calls{"input", at("consolidation", T0 + 30)}));
  EXPECT_EQ(LAST_CONSOLIDATION.load(), NEVER);
  s.consolidation_clean = true;
  EXPECT_EQ(s.cycle_at(T0 + 60), (Calls{"input", at("consolidation", T0 + 60)}));
  // After the clean run at T0+60, the next cycle 30 s later falls inside the 1800 s cooldown.
  EXPECT_EQ(s.cycle_at(T0 + 90), (Calls{"input"}));
}

TEST_F(SchedulerGates, AfterARestartTheNewestEpisodeHoldsConsolidationBack) {
  ScriptedCycle s;
  s.input_present = false;
  ScriptedCycle::index_episode(T0 - 600);
  ScriptedCycle::index_episode(T0 - 4000);
  // Sleep is due (an episode, no summary, never slept); consolidation not.
  EXPECT_EQ(s.cycle_at(T0), (Calls{at("sleep", T0)}));
  // The newest episode, at T0-600, holds consolidation back until 1800 s after it: T0+1199 is 1799
  // s later and T0+1200 is exactly 1800 s. load_input_files is never called while input_present
  // returns false.
  EXPECT_EQ(s.cycle_at(T0 + 1199), Calls{});
  EXPECT_EQ(s.cycle_at(T0 + 1200), (Calls{at("consolidation", T0 + 1200)}));
}

TEST_F(SchedulerGates, AYoungThreadSummaryHoldsSleepBack) {
  ScriptedCycle s;
  s.input_present = false;
  s.consolidation_makes_episode = false;
  s.settings.consolidation_cooldown = 100000;
  ScriptedCycle::index_episode(T0 - 200000);
  ScriptedCycle::index_episode(T0 - 3600, RecordKind::ThreadSummary);
  // The episode 200000 s old clears the 100000 s cooldown, and the thread summary 3600 s old does
  // not hold consolidation back. It does hold sleep until 7200 s after it, which is T0+3600.
  EXPECT_EQ(s.cycle_at(T0), (Calls{at("consolidation", T0)}));
  EXPECT_EQ(s.cycle_at(T0 + 3599), Calls{});
  EXPECT_EQ(s.cycle_at(T0 + 3600), (Calls{at("sleep", T0 + 3600)}));
  // The run's own time counts from then on, whatever it made.
  EXPECT_EQ(s.cycle_at(T0 + 7200), Calls{});
  EXPECT_EQ(s.cycle_at(T0 + 3600 + 7200), (Calls{at("sleep", T0 + 10800)}));
}

TEST_F(SchedulerGates, AnUnreachableEndpointTouchesNothing) {
  ScriptedCycle s;
  s.reachable = false;
  // An unreachable endpoint stops the cycle before input loading, and both times stay NEVER, so
  // all three operations run once it is reachable.
  EXPECT_EQ(s.cycle_at(T0), Calls{});
  EXPECT_EQ(s.cycle_at(T0 + 9999), Calls{});
  EXPECT_EQ(LAST_CONSOLIDATION.load(), NEVER);
  EXPECT_EQ(LAST_SLEEP.load(), NEVER);
  s.reachable = true;
  EXPECT_EQ(s.cycle_at(T0 + 10000),
            (Calls{"input", at("consolidation", T0 + 10000), at("sleep", T0 + 10000)}));
}

TEST_F(SchedulerGates, AClockBehindTheStoredTimesRunsNothing) {
  ScriptedCycle s;
  s.input_present = false;
  ScriptedCycle::index_episode(T0 + 5000);  // written by a clock that ran ahead
  // Sleep still runs on the never-slept rule, but the episode 5000 s ahead of the clock keeps
  // consolidation from running, as a brand-new episode would.
  EXPECT_EQ(s.cycle_at(T0), (Calls{at("sleep", T0)}));
  EXPECT_EQ(s.cycle_at(T0 + 30), Calls{});
}

TEST(EndpointProbe, ConnectsOnlyToNumericAddressesThatAccept) {
  FakeUpstream upstream;
  LlmEndpointSettings endpoint;
  endpoint.llm_host = "127.0.0.1";
  endpoint.llm_port = upstream.port();
  // The probe opens a real connection to the fake upstream and returns true once it is accepted.
  EXPECT_TRUE(endpoint_reachable(endpoint));
  ASSERT_TRUE(upstream.wait_for_connections(1));
  EXPECT_TRUE(upstream.wait_for_close(0));  // closed at once, no request sent
  EXPECT_TRUE(upstream.requests().empty());

  endpoint.llm_port = FakeUpstream::refused_port();
  EXPECT_FALSE(endpoint_reachable(endpoint));
  endpoint.llm_host = "localhost";  // names are not resolved
  endpoint.llm_port = upstream.port();
  EXPECT_FALSE(endpoint_reachable(endpoint));
  EXPECT_FALSE(endpoint_address_is_numeric(endpoint));
  // A bracketed IPv6 literal counts as numeric.
  endpoint.llm_host = "[::1]";
  EXPECT_TRUE(endpoint_address_is_numeric(endpoint));
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  while (dirent* task = readdir(tasks)) {
    // Each thread's comm file holds its name, which the kernel keeps to 15 bytes; the 14-byte
    // "auto-scheduler" fits whole.
    std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  closedir(tasks);
  return names;
}

TEST(StartAutoScheduler, StartsOneThreadThatSleepsBeforeEachCycle) {
  ASSERT_TRUE(install_memory_index(MemoryIndex()).is_ok());
  // The thread outlives the test: what it uses is never destroyed.
  auto& mu = *new std::mutex();
  auto& changed = *new std::condition_variable();
  auto& events = *new std::vector<std::string>();
  // Only clock, sleep and the probe are set. With the probe returning false, the cycle must call
  // nothing else, since calling an empty std::function throws std::bad_function_call.
  SchedulerOperations ops;
  ops.clock = [] { return T0; };
  ops.sleep = [&](std::chrono::seconds pause) {
    std::unique_lock<std::mutex> lock(mu);
    events.push_back("sleep " + std::to_string(pause.count()));
    changed.notify_all();
    // The second sleep lasts for ever: the thread is never joined.
    if (events.size() > 2) changed.wait(lock, [] { return false; });
  };
  ops.endpoint_reachable = [&](const LlmEndpointSettings& endpoint) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back("probe " + endpoint.llm_host);
    return false;
  };
  SchedulerSettings settings;
  settings.endpoint.llm_host = "10.1.2.3";
  settings.poll_interval = 45;

  // A second start while the thread exists returns false, and the single thread named
  // auto-scheduler found below confirms no second one was made.
  EXPECT_TRUE(start_auto_scheduler(settings, ops));
  EXPECT_FALSE(start_auto_scheduler(settings, ops));
  {
    std::unique_lock<std::mutex> lock(mu);
    // The thread sleeps for the poll interval before probing and, after the failed probe, sleeps
    // again before anything else. The 60 s limit turns a stuck scheduler into a failure instead of
    // a hang.
    ASSERT_TRUE(
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return events.size() >= 3; }));
    EXPECT_EQ(events, (std::vector<std::string>{"sleep 45", "probe 10.1.2.3", "sleep 45"}));
  }
  const std::vector<std::string> names = thread_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "auto-scheduler"), 1);
}

TEST(StartAutoScheduler, ANonNumericEndpointIsCountedAtStart) {
  // The count is read first, so the check is an increase of exactly one, whatever earlier tests
  // added.
  const uint64_t errors = STARTUP_ERRORS.load();
  SchedulerOperations ops;
  // The first sleep parks the thread for ever, so it never reaches the probe. The increase seen
  // right after the call therefore comes from the start itself.
  ops.sleep = [](std::chrono::seconds) {
    auto& mu = *new std::mutex();
    auto& never = *new std::condition_variable();
    std::unique_lock<std::mutex> lock(mu);
    never.wait(lock, [] { return false; });
  };
  SchedulerSettings settings;
  settings.endpoint.llm_host = "llm.example";
  EXPECT_TRUE(start_auto_scheduler(settings, ops));
  EXPECT_EQ(STARTUP_ERRORS.load(), errors + 1);
}

}  // namespace
}  // namespace larkspire
