#include "main/startup.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "api_handler/chat_endpoint.h"
#include "api_handler/personas.h"
#include "auto_scheduler/auto_scheduler.h"
#include "config/settings.h"
#include "dialog_tracker/dialog_format.h"
#include "dialog_tracker/dialog_index.h"
#include "main/server.h"
#include "memory/embedding_engine.h"
#include "memory/habits_writer.h"
#include "memory/memory_index.h"
#include "memory/memory_startup.h"
#include "memory/writer_actor.h"
#include "pool/pool_registry.h"
#include "pool/upstream_pool.h"
#include "utils/channel.h"
#include "utils/logger.h"
#include "utils/net.h"
#include "utils/process_state.h"
#include "utils/thread.h"
#include "web/admission.h"
#include "web/connection.h"
#include "web/idle_watcher.h"
#include "web/router.h"

namespace larkspire {

namespace fs = std::filesystem;

namespace {

// Stop sequence: time for workers to finish what they serve once the queue
// is closed, then for the logger to write what it holds.
constexpr std::chrono::milliseconds WORKER_DRAIN_TIME{1500};
constexpr std::chrono::milliseconds LOGGER_DRAIN_TIME{500};

// Counts threads that have not finished yet, so the stop sequence can wait
// for them with a bound.
class FinishCounter {
 public:
  void add() {
    std::lock_guard<std::mutex> lock(mu_);
    ++running_;
  }
  void done() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      --running_;
    }
    all_done_.notify_all();
  }
  // Waits until every counted thread has finished or `timeout` passed.
  void wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    all_done_.wait_for(lock, timeout, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;  // guards running_
  std::condition_variable all_done_;
  size_t running_ = 0;
};

// Output goes straight out: standard output may be a pipe or a file read
// by a service manager while the process runs.
void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// One line on standard error, for the failures a user must act on.
void print_error(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Ends the process without running static destructors, which detached
// threads may still be using.
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

// A thread that cannot be created ends the process at once.
void spawn_or_die(const std::string& name, std::function<void()> body,
                  std::string_view failure_message) {
  if (spawn_detached(name, std::move(body)).is_ok()) return;
  exit_with_message(failure_message);
}

constexpr std::string_view SPAWN_FAILED = "failed to spawn thread";

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The first SIGINT or SIGTERM starts the stop: SHUTDOWN is set and the
// accept loop woken. The signals stay blocked in every thread and are taken
// here with sigwait, so nothing runs in signal-handler context.
void watch_stop_signals(const Listener* listener) {
  const sigset_t set = stop_signals();
  int signal_number = 0;
  while (sigwait(&set, &signal_number) != 0) {
  }
  SHUTDOWN.store(true);
  if (listener != nullptr) listener->wake();
  for (;;) sigwait(&set, &signal_number);  // later requests change nothing
}

void create_directory_counted(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) report_startup_error();
}

}  // namespace

std::string banner_text() {
  std::string text = "\n=== ";
  text.append(PRODUCT_NAME).append(" v").append(PRODUCT_VERSION).append(" ===\n");
  text.append(PRODUCT_TAGLINE).append("\n");
  return text;
}

void run_process() {
  // Blocked before any thread exists, so every thread inherits the mask and
  // only the watcher ever takes these signals. A vanished client must not
  // end the process: sends report EPIPE instead.
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // 1. Settings. Everything created here lives until the process ends.
  const SharedSettings* shared = new SharedSettings(load_settings());
  const Settings settings = settings_snapshot(*shared);

  // 2. Library log filter, archive flag.
  install_llama_log_filter();
  ARCHIVE_AFTER_PROCESSING.store(settings.archive_after_processing);

  // 3. Working directories.
  create_directory_counted("logs");
  create_directory_counted("input");

  // 4. Listening socket.
  const Listener* listener = nullptr;
  {
    Result<Listener> bound = Listener::bind(settings.host + ":" + std::to_string(settings.port));
    if (bound.is_ok()) {
      listener = new Listener(std::move(bound).value());
    } else {
      report_startup_error();
    }
  }
  spawn_or_die(
      "signal-watch", [listener] { watch_stop_signals(listener); }, SPAWN_FAILED);

  // 5. Access log queue and its writer.
  auto [log_sender, log_receiver] = make_channel<std::string>();
  auto* logger_finished = new FinishCounter();
  logger_finished->add();
  spawn_or_die(
      "",
      [receiver = std::move(log_receiver), logger_finished] {
        run_logger(receiver);
        logger_finished->done();
      },
      SPAWN_FAILED);

  // 6. Rate limiter with its cleaner; the connection queue, which is the
  //    idle watcher (it needs the connection context, filled in at step 15).
  auto* rate_limiter = new RateLimiter(settings.rate_limit_per_ip);
  spawn_or_die(
      "", [rate_limiter] { run_rate_limiter_cleaner(rate_limiter); }, SPAWN_FAILED);
  auto* context = new ConnectionContext();
  IdleWatcher* watcher = nullptr;
  if (Result<std::unique_ptr<IdleWatcher>> created = IdleWatcher::create(*context);
      created.is_ok()) {
    watcher = std::move(created).value().release();
  } else {
    report_startup_error();
  }

  // 7. State directory; time offset for log times.
  {
    std::error_code error;
    const fs::file_status status = fs::status("./data", error);
    if (error || !fs::exists(status)) create_directory_counted("./data");
  }
  // Dialogs are recorded and input files learnt only into an existing
  // directory; a fresh install has none.
  create_directory_counted(DIALOGS_DIR);
  set_time_offset_minutes(settings.time_offset_minutes);

  // 8. Memory chain: the first failing step counts once and skips the rest.
  // The stores are locked first: a second process beside a running one
  // must not load, repair or replay them. start_memory_chain runs 8b-8g:
  // memory index, memory writer, its acknowledgement slot, habits index,
  // "habits-writer", its slot.
  switch (lock_stores("./data")) {
    case StoreLock::kHeld:
      if (!init_embedding_engine().is_ok() || !start_memory_chain("./data").is_ok()) {
        report_startup_error();
      }
      break;
    case StoreLock::kInUse:
      print_error(stores_in_use_message("./data"));
      report_startup_error();
      break;
    case StoreLock::kFailed:
      report_startup_error();
      break;
  }

  // 9. Dialog tracker (runs whatever step 8 did).
  load_dialog_index();

  // 10. Personas.
  if (settings.personas_enabled) load_startup_personas();
  // 11. Upstream pool for the analysis endpoint with its first connection
  //     and its reaper, placed in both positions of the pool registry. An
  //     address that is not numeric counts inside create().
  {
    const LlmEndpointSettings& analysis = settings.ai_emotional;
    std::shared_ptr<UpstreamPool> pool =
        UpstreamPool::create(analysis.llm_host + ":" + std::to_string(analysis.llm_port),
                             analysis.llm_timeout_secs, std::make_shared<std::atomic<bool>>(false));
    if (!start_reaper(pool).is_ok()) exit_with_message(REAPER_SPAWN_FAILED);
    if (!fill_pool_registry(pool, pool).is_ok()) report_startup_error();
  }
  // 12. Cognitive training, which needs the memory index.
  if (settings.enable_cognitive_training) {
    if (memory_index_slot().filled()) {
      (void)start_auto_scheduler(SchedulerSettings{settings.ai_emotional, settings.poll_interval,
                                                   settings.consolidation_cooldown,
                                                   settings.sleep_cooldown});
    } else {
      report_startup_error();
    }
  }

  // 13. Thread "ack-processor" ("Failed to spawn ACK processor").
  start_memory_ack_processor();
  // 14. Thread "habits-ack-processor" ("Failed to spawn habits ACK
  //     processor").
  start_habits_ack_processor();

  // 15. HTTP workers, and the watcher's thread. Connections waiting for a
  //     request wait in the watcher, not on a worker. Without a watcher
  //     (counted at step 6) there is no worker.
  context->settings = shared;
  context->log_queue = log_sender;
  context->rate_limiter = rate_limiter;
  context->chat_handler = handle_chat_completions;
  if (watcher != nullptr) {
    spawn_or_die(
        "idle-watcher", [watcher] { watcher->run(); }, SPAWN_FAILED);
  }
  auto* workers_finished = new FinishCounter();
  for (uint64_t i = 0; watcher != nullptr && i < settings.worker_threads; ++i) {
    workers_finished->add();
    spawn_or_die(
        "",
        [context, watcher, workers_finished] {
          worker_loop(*watcher, *context);
          workers_finished->done();
        },
        SPAWN_FAILED);
  }

  // 16.
  MAX_INPUT_FILE_SIZE.store(settings.max_input_file_size);

  // 17.-19. Banner and verdict.
  print(banner_text());
  STARTUP_COMPLETE.store(true);
  if (STARTUP_ERRORS.load() != 0) {
    print(STATUS_FAILED);
    end_process(1);
  }
  print(STATUS_STARTED);

  // 20. Serve until a stop signal.
  accept_loop(*listener, *watcher, *shared);

  // Stop sequence.
  SHUTDOWN.store(true);
  shutdown_registered_pools();
  watcher->close();
  // The store writers finish what is queued and empty their logs while the
  // workers finish their connections: one drain time bounds both. The
  // acknowledgement threads end on SHUTDOWN by themselves.
  const auto drain_start = std::chrono::steady_clock::now();
  stop_memory_stores(WORKER_DRAIN_TIME);
  const auto drained = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - drain_start);
  workers_finished->wait_for(std::max(WORKER_DRAIN_TIME - drained, std::chrono::milliseconds(0)));
  // Closing for every sender at once: workers still busy with a connection
  // hold copies and would otherwise keep the logger waiting.
  log_sender.close();
  logger_finished->wait_for(LOGGER_DRAIN_TIME);
  end_process(0);
}

}  // namespace larkspire
