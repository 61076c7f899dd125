// The typed configuration of the server, read once from cfg/main.toml.
//
// Loading never fails: a missing file, unknown keys and values that do not
// convert all fall back to defaults, and some values are clamped. After
// start-up the process-wide copy (SharedSettings) is only ever read.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>

namespace larkspire {

// One upstream OpenAI-style endpoint: `ai` (chat) or `ai-emotional`
// (analysis, narration, consolidation).
struct LlmEndpointSettings {
  std::string llm_host = "127.0.0.1";
  uint16_t llm_port = 5005;
  uint64_t llm_timeout_secs = 60;
  uint64_t llm_response_timeout_secs = 300;
  // Sampling defaults; only the `ai` endpoint has keys for them.
  double temperature = 0.6;
  double top_p = 0.7;
  uint32_t top_k = 20;
  // Only the `ai-emotional` endpoint has this key (and then always a value).
  std::optional<int32_t> max_tokens;

  bool operator==(const LlmEndpointSettings&) const = default;
};

// Ceilings of the sizes that size a buffer: the I/O buffer is allocated
// whole for every read, and the head limit bounds how far a client may grow
// a connection's buffer. Larger configured values are clamped to these.
inline constexpr uint64_t IO_BUFFER_SIZE_CEILING = 1 << 20;  // bytes
inline constexpr uint64_t HEADER_SIZE_CEILING = 1 << 20;     // bytes

struct Settings {
  std::string host = "127.0.0.1";
  uint16_t port = 8080;
  std::string base_path = ".";
  uint64_t max_header_size = 65536;  // bytes, at most HEADER_SIZE_CEILING
  uint64_t timeout_incoming = 5;     // seconds
  uint64_t idle_timeout = 60;        // seconds
  uint64_t timeout_outgoing = 30;    // seconds
  uint64_t worker_threads = 4;       // at least 1
  uint64_t io_buffer_size = 8192;    // bytes, 1 to IO_BUFFER_SIZE_CEILING
  uint32_t rate_limit_per_ip = 10;   // requests per second per client address
  uint64_t max_active_connections = 512;
  bool enable_keep_alive = true;
  bool enable_compression = true;
  LlmEndpointSettings ai;
  LlmEndpointSettings ai_emotional;
  int64_t time_offset_minutes = 0;
  uint64_t poll_interval = 30;             // seconds
  int64_t consolidation_cooldown = 3600;   // seconds
  int64_t sleep_cooldown = 21600;          // seconds
  uint64_t max_input_file_size = 5242880;  // bytes
  bool archive_after_processing = false;
  bool enable_cognitive_training = false;
  bool personas_enabled = false;

  bool operator==(const Settings&) const = default;
};

// Reads cfg/main.toml relative to the working directory.
Settings load_settings();

// The process-wide settings behind a reader-writer lock. Written once at
// creation, read by many threads afterwards.
class SharedSettings {
 public:
  explicit SharedSettings(Settings settings) : settings_(std::move(settings)) {}

  // Calls `read` with the settings under the read lock; keep it short.
  template <typename Fn>
  auto read(Fn&& read) const {
    std::shared_lock<std::shared_mutex> lock(mu_);
    return read(static_cast<const Settings&>(settings_));
  }

 private:
  mutable std::shared_mutex mu_;  // guards settings_
  Settings settings_;
};

// A full, independent copy taken under the read lock.
Settings settings_snapshot(const SharedSettings& shared);

}  // namespace larkspire
