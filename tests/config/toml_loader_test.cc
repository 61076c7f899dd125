/*
 * Tests for loading settings from cfg/main.toml in the working directory: defaults when the file
 * is missing, every key's mapping and unit, line parsing and value conversion rules, size
 * ceilings, the section.key form of raw entries, and whole-record snapshots read from many threads
 * at once. Each settings case writes the file into a fresh TempDir, enters it with ScopedChdir and
 * calls load_settings, which takes no path. So the file must be written, and the directory
 * entered, before load_settings runs. Cases are built this way so that no file from one case can
 * reach another.
 */
#include "config/toml_loader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "support/temp_dir.h"

namespace larkspire {
namespace {

using testing::ScopedChdir;
using testing::TempDir;

// Expected values when a signed setting saturates, as with offset_hours at the 64-bit minimum or
// sleep_cooldown_secs = inf.
constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();
constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();

// The worker count expected when worker_threads is missing or 0: the hardware concurrency, or 4
// when the standard library reports 0 because the count is unknown.
uint64_t processor_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : n;
}

// Loads settings from a working directory whose cfg/main.toml holds `content`.
Settings load_from(const std::string& content) {
  // dir and in_dir are locals, so the temporary directory exists and is current while
  // load_settings reads the relative cfg/main.toml; the returned Settings is a value and outlives
  // both.
  TempDir dir;
  dir.write_file("cfg/main.toml", content);
  ScopedChdir in_dir(dir.path());
  return load_settings();
}

// The temporary directory has no cfg folder at all, so every field must come from the loader's
// defaults.
TEST(LoadSettings, MissingFileGivesEveryDefault) {
  TempDir dir;
  ScopedChdir in_dir(dir.path());
  const Settings s = load_settings();
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.port, 8080);
  EXPECT_EQ(s.base_path, ".");
  // 65536 bytes is 64 KiB, the header limit without a max_header_size_kb key.
  EXPECT_EQ(s.max_header_size, 65536u);
  EXPECT_EQ(s.timeout_incoming, 5u);
  EXPECT_EQ(s.idle_timeout, 60u);
  EXPECT_EQ(s.timeout_outgoing, 30u);
  EXPECT_EQ(s.worker_threads, processor_count());
  EXPECT_EQ(s.io_buffer_size, 8192u);
  EXPECT_EQ(s.rate_limit_per_ip, 10u);
  EXPECT_EQ(s.max_active_connections, 512u);
  EXPECT_TRUE(s.enable_keep_alive);
  EXPECT_TRUE(s.enable_compression);
  // Both LLM endpoints share the same connection defaults; they differ only in the sampling fields
  // checked below.
  for (const LlmEndpointSettings* ep : {&s.ai, &s.ai_emotional}) {
    EXPECT_EQ(ep->llm_host, "127.0.0.1");
    EXPECT_EQ(ep->llm_port, 5005);
    EXPECT_EQ(ep->llm_timeout_secs, 60u);
    EXPECT_EQ(ep->llm_response_timeout_secs, 300u);
  }
  EXPECT_DOUBLE_EQ(s.ai.temperature, 0.6);
  EXPECT_DOUBLE_EQ(s.ai.top_p, 0.7);
  EXPECT_EQ(s.ai.top_k, 20u);
  // The chat endpoint has no token cap by default, while the analysis endpoint starts at 4096.
  EXPECT_FALSE(s.ai.max_tokens.has_value());
  EXPECT_EQ(s.ai_emotional.max_tokens, 4096);
  EXPECT_EQ(s.time_offset_minutes, 0);
  // 30 is also the floor that a smaller poll_interval_secs is raised to, as a later row shows.
  EXPECT_EQ(s.poll_interval, 30u);
  // Both cool-down defaults lie above their floors of 1800 and 7200 seconds.
  EXPECT_EQ(s.consolidation_cooldown, 3600);
  EXPECT_EQ(s.sleep_cooldown, 21600);
  // 5242880 bytes is 5 MiB, the size also used when max_input_file_size_mb is invalid or too
  // small.
  EXPECT_EQ(s.max_input_file_size, 5242880u);
  EXPECT_FALSE(s.archive_after_processing);
  EXPECT_FALSE(s.enable_cognitive_training);
  EXPECT_FALSE(s.personas_enabled);
}

// Every key is set to a non-default value. Units are converted on load: kb times 1024, mb times
// 1048576, hours times 60. The booleans use the accepted spellings false, no, true, TRUE and YES.
TEST(LoadSettings, EveryKeyIsRead) {
  const Settings s = load_from(R"([core]
host = 0.0.0.0
port = 9001
base_path = /srv/www
[safety]
max_header_size_kb = 16
timeout_incoming_secs = 7
timeout_outgoing_secs = 11
rate_limit_per_ip = 50
max_active_connections = 64
[performance]
idle_timeout_secs = 90
worker_threads = 3
io_buffer_size_kb = 32
enable_keep_alive = false
enable_compression = no
[ai]
llm_host = 10.0.0.2
llm_port = 6001
llm_timeout_secs = 12
llm_response_timeout_secs = 120
temperature = 1.25
top_p = 0.95
top_k = 40
max_tokens = 77
[ai-emotional]
llm_host = 10.0.0.3
llm_port = 6002
llm_timeout_secs = 13
llm_response_timeout_secs = 130
max_tokens = 512
temperature = 0.1
[time]
offset_hours = 2
[cognitive-training]
poll_interval_secs = 45
consolidation_cooldown_secs = 4000.9
sleep_cooldown_secs = 8000
max_input_file_size_mb = 2
enable_cognitive_training = true
[dialog]
archive_after_processing = TRUE
[personas]
enabled = YES
)");
  EXPECT_EQ(s.host, "0.0.0.0");
  EXPECT_EQ(s.port, 9001);
  EXPECT_EQ(s.base_path, "/srv/www");
  // 16 kb times 1024 gives 16384 bytes; io_buffer_size_kb = 32 gives 32768 the same way.
  EXPECT_EQ(s.max_header_size, 16384u);
  EXPECT_EQ(s.timeout_incoming, 7u);
  EXPECT_EQ(s.timeout_outgoing, 11u);
  EXPECT_EQ(s.rate_limit_per_ip, 50u);
  EXPECT_EQ(s.max_active_connections, 64u);
  EXPECT_EQ(s.idle_timeout, 90u);
  EXPECT_EQ(s.worker_threads, 3u);
  EXPECT_EQ(s.io_buffer_size, 32768u);
  EXPECT_FALSE(s.enable_keep_alive);
  EXPECT_FALSE(s.enable_compression);
  EXPECT_EQ(s.ai.llm_host, "10.0.0.2");
  EXPECT_EQ(s.ai.llm_port, 6001);
  EXPECT_EQ(s.ai.llm_timeout_secs, 12u);
  EXPECT_EQ(s.ai.llm_response_timeout_secs, 120u);
  EXPECT_DOUBLE_EQ(s.ai.temperature, 1.25);
  EXPECT_DOUBLE_EQ(s.ai.top_p, 0.95);
  EXPECT_EQ(s.ai.top_k, 40u);
  EXPECT_FALSE(s.ai.max_tokens.has_value());  // the chat endpoint has no such key
  EXPECT_EQ(s.ai_emotional.llm_host, "10.0.0.3");
  EXPECT_EQ(s.ai_emotional.llm_port, 6002);
  EXPECT_EQ(s.ai_emotional.llm_timeout_secs, 13u);
  EXPECT_EQ(s.ai_emotional.llm_response_timeout_secs, 130u);
  EXPECT_EQ(s.ai_emotional.max_tokens, 512);
  EXPECT_DOUBLE_EQ(s.ai_emotional.temperature, 0.6);  // the analysis endpoint has no such key
  // offset_hours = 2 becomes 2 × 60 = 120 minutes.
  EXPECT_EQ(s.time_offset_minutes, 120);
  EXPECT_EQ(s.poll_interval, 45u);
  // 4000.9 is cut to 4000, not rounded up to 4001.
  EXPECT_EQ(s.consolidation_cooldown, 4000);
  EXPECT_EQ(s.sleep_cooldown, 8000);
  // 2 MB times 1024 × 1024 gives 2097152 bytes.
  EXPECT_EQ(s.max_input_file_size, 2u * 1024 * 1024);
  EXPECT_TRUE(s.enable_cognitive_training);
  EXPECT_TRUE(s.archive_after_processing);
  EXPECT_TRUE(s.personas_enabled);
}

// One table case: file is the whole text of cfg/main.toml, and check asserts on the Settings
// loaded from it.
struct Row {
  const char* guards;  // what the row protects, shown on failure
  std::string file;
  std::function<void(const Settings&)> check;
};

// Each row loads from its own temporary directory, so a row sees only its own file. A row guarding
// a rejected value expects the field's default, such as port 8080.
TEST(LoadSettings, LineRulesAndConversions) {
  const Row rows[] = {
      // Line rules.
      {"a key before any section never matches", "port = 9000\n[core]\nhost = h\n",
       [](const Settings& s) { EXPECT_EQ(s.port, 8080); }},
      {"the later of two lines wins", "[core]\nport = 9000\nport = 9001\n",
       [](const Settings& s) { EXPECT_EQ(s.port, 9001); }},
      {"CR LF line ends read like LF", "[core]\r\nport = 9002\r\nhost = \"h\"\r\n",
       [](const Settings& s) {
         // Both fields parse, so the CR is stripped before the number is read and before the quote
         // pair around h is found.
         EXPECT_EQ(s.port, 9002);
         EXPECT_EQ(s.host, "h");
       }},
      {"a last line without line end counts", "[core]\nport = 9003",
       [](const Settings& s) { EXPECT_EQ(s.port, 9003); }},
      {"section names are trimmed", "[  core  ]\nport = 9004\n",
       [](const Settings& s) { EXPECT_EQ(s.port, 9004); }},
      {"section and key names are case-sensitive", "[Core]\nport = 1\n[core]\nPort = 2\n",
       [](const Settings& s) { EXPECT_EQ(s.port, 8080); }},
      {"keys and values are trimmed, also of tabs", "[core]\n\t port\t=\t 9005 \t\n",
       [](const Settings& s) { EXPECT_EQ(s.port, 9005); }},
      {"Unicode spaces are trimmed", "[core]\nhost =\xC2\xA0h2\xE3\x80\x80\n",
       [](const Settings& s) { EXPECT_EQ(s.host, "h2"); }},
      {"the value is split at the first '='", "[core]\nbase_path = a=b\n",
       [](const Settings& s) { EXPECT_EQ(s.base_path, "a=b"); }},
      {"a line without '=' is ignored", "[core]\nport 9006\nhost\n",
       [](const Settings& s) {
         // Neither line becomes an entry, so both fields keep their defaults.
         EXPECT_EQ(s.port, 8080);
         EXPECT_EQ(s.host, "127.0.0.1");
       }},
      {"an unclosed header is no header: the section stays", "[core]\n[ai\nport = 9007\n",
       [](const Settings& s) { EXPECT_EQ(s.port, 9007); }},
      {"comment lines are skipped, even indented ones", "[core]\n  # port = 1\nport = 9008\n",
       [](const Settings& s) { EXPECT_EQ(s.port, 9008); }},
      {"quotes and a trailing comment are removed", "[core]\nhost = \"10.1.2.3\" # lan\n",
       [](const Settings& s) { EXPECT_EQ(s.host, "10.1.2.3"); }},
      {"'#' cuts inside quotes; the lone opening quote stays", "[core]\nbase_path = \"/srv/a#b\"\n",
       [](const Settings& s) { EXPECT_EQ(s.base_path, "\"/srv/a"); }},
      {"a lone quote is not a pair", "[core]\nhost = \"\n",
       [](const Settings& s) { EXPECT_EQ(s.host, "\""); }},
      {"two quotes give an empty text", "[core]\nhost = \"\"\n",
       [](const Settings& s) { EXPECT_EQ(s.host, ""); }},
      {"single quotes have no meaning", "[core]\nhost = 'h'\n",
       [](const Settings& s) { EXPECT_EQ(s.host, "'h'"); }},
      {"a value that is only a comment is empty, so a number takes its default",
       "[core]\nport = # none\n", [](const Settings& s) { EXPECT_EQ(s.port, 8080); }},
      {"text that is not UTF-8 gives no entries at all", "[core]\nport = 9009\nhost = \xFF\n",
       [](const Settings& s) { EXPECT_EQ(s.port, 8080); }},
      {"a byte-order mark (as Windows editors save) does not hide the first header",
       "\xEF\xBB\xBF[core]\nport = 9011\n", [](const Settings& s) { EXPECT_EQ(s.port, 9011); }},
      {"a byte-order mark elsewhere is text", "[core]\nhost = \xEF\xBB\xBFh\n",
       [](const Settings& s) { EXPECT_EQ(s.host, "\xEF\xBB\xBFh"); }},
      {"an unknown key is ignored", "[core]\nbogus = 1\nport = 9010\n",
       [](const Settings& s) { EXPECT_EQ(s.port, 9010); }},

      // Unsigned integers.
      {"port above 65535 is clamped", "[core]\nport = 70000\n",
       [](const Settings& s) { EXPECT_EQ(s.port, 65535); }},
      {"a leading '+' is allowed", "[core]\nport = +81\n",
       [](const Settings& s) { EXPECT_EQ(s.port, 81); }},
      {"a leading '-' is invalid, even for zero", "[core]\nport = -0\n",
       [](const Settings& s) { EXPECT_EQ(s.port, 8080); }},
      {"the largest 64-bit value converts and clamps", "[core]\nport = 18446744073709551615\n",
       [](const Settings& s) { EXPECT_EQ(s.port, 65535); }},
      {"64-bit overflow is invalid, not wrapped", "[core]\nport = 18446744073709551616\n",
       [](const Settings& s) { EXPECT_EQ(s.port, 8080); }},
      {"trailing text makes a number invalid", "[core]\nport = 80x\n",
       [](const Settings& s) { EXPECT_EQ(s.port, 8080); }},
      {"a fraction is not an unsigned number", "[safety]\ntimeout_incoming_secs = 1.5\n",
       [](const Settings& s) { EXPECT_EQ(s.timeout_incoming, 5u); }},
      {"worker_threads 0 means the processor count", "[performance]\nworker_threads = 0\n",
       [](const Settings& s) { EXPECT_EQ(s.worker_threads, processor_count()); }},
      {"rate limit -1 is invalid", "[safety]\nrate_limit_per_ip = -1\n",
       [](const Settings& s) { EXPECT_EQ(s.rate_limit_per_ip, 10u); }},
      {"rate limit 0 is accepted", "[safety]\nrate_limit_per_ip = 0\n",
       [](const Settings& s) { EXPECT_EQ(s.rate_limit_per_ip, 0u); }},
      {"rate limit at the 32-bit maximum", "[safety]\nrate_limit_per_ip = 4294967295\n",
       [](const Settings& s) { EXPECT_EQ(s.rate_limit_per_ip, 4294967295u); }},
      {"rate limit beyond 32 bits is invalid, not clamped",
       "[safety]\nrate_limit_per_ip = 4294967296\n",
       [](const Settings& s) { EXPECT_EQ(s.rate_limit_per_ip, 10u); }},
      {"top_k beyond 32 bits is clamped", "[ai]\ntop_k = 5000000000\n",
       [](const Settings& s) { EXPECT_EQ(s.ai.top_k, 4294967295u); }},
      {"poll interval has a floor of 30", "[cognitive-training]\npoll_interval_secs = 5\n",
       [](const Settings& s) { EXPECT_EQ(s.poll_interval, 30u); }},
      {"the two endpoints are read from their own sections",
       "[ai]\nllm_port = 6000\n[ai-emotional]\nllm_port = 70000\n",
       [](const Settings& s) {
         // 70000 is clamped only in ai-emotional; the ai section's 6000 is read separately and
         // kept.
         EXPECT_EQ(s.ai.llm_port, 6000);
         EXPECT_EQ(s.ai_emotional.llm_port, 65535);
       }},

      // Signed integers.
      {"offset -5 hours is -300 minutes", "[time]\noffset_hours = -5\n",
       [](const Settings& s) { EXPECT_EQ(s.time_offset_minutes, -300); }},
      {"offset +3 hours is 180 minutes", "[time]\noffset_hours = +3\n",
       [](const Settings& s) { EXPECT_EQ(s.time_offset_minutes, 180); }},
      {"an offset too large for minutes saturates instead of overflowing",
       "[time]\noffset_hours = -9223372036854775808\n",
       [](const Settings& s) { EXPECT_EQ(s.time_offset_minutes, I64_MIN); }},
      {"an offset beyond 64 bits is invalid", "[time]\noffset_hours = 9223372036854775808\n",
       [](const Settings& s) { EXPECT_EQ(s.time_offset_minutes, 0); }},
      {"max_tokens accepts negatives", "[ai-emotional]\nmax_tokens = -1\n",
       [](const Settings& s) { EXPECT_EQ(s.ai_emotional.max_tokens, -1); }},
      {"max_tokens beyond 32 bits is invalid", "[ai-emotional]\nmax_tokens = 2147483648\n",
       [](const Settings& s) { EXPECT_EQ(s.ai_emotional.max_tokens, 4096); }},
      {"max_tokens at the 32-bit minimum", "[ai-emotional]\nmax_tokens = -2147483648\n",
       [](const Settings& s) { EXPECT_EQ(s.ai_emotional.max_tokens, -2147483648LL); }},

      // Booleans.
      {"1 is not true", "[performance]\nenable_keep_alive = 1\n",
       [](const Settings& s) { EXPECT_FALSE(s.enable_keep_alive); }},
      {"Yes is true", "[personas]\nenabled = Yes\n",
       [](const Settings& s) { EXPECT_TRUE(s.personas_enabled); }},
      {"mixed case other than the three forms is false", "[personas]\nenabled = tRUE\n",
       [](const Settings& s) { EXPECT_FALSE(s.personas_enabled); }},
      {"a quoted true is true", "[dialog]\narchive_after_processing = \"true\"\n",
       [](const Settings& s) { EXPECT_TRUE(s.archive_after_processing); }},
      {"an empty boolean is false, not the default", "[performance]\nenable_compression =\n",
       [](const Settings& s) { EXPECT_FALSE(s.enable_compression); }},

      // Floats and sizes.
      {"half a kilobyte of header is 512 bytes", "[safety]\nmax_header_size_kb = 0.5\n",
       [](const Settings& s) { EXPECT_EQ(s.max_header_size, 512u); }},
      {"a negative size gives 0", "[safety]\nmax_header_size_kb = -1\n",
       [](const Settings& s) { EXPECT_EQ(s.max_header_size, 0u); }},
      {"not-a-number size gives 0", "[safety]\nmax_header_size_kb = NaN\n",
       [](const Settings& s) { EXPECT_EQ(s.max_header_size, 0u); }},
      {"a fraction without leading digit", "[performance]\nio_buffer_size_kb = .25\n",
       [](const Settings& s) { EXPECT_EQ(s.io_buffer_size, 256u); }},
      {"an exponent and a trailing point", "[performance]\nio_buffer_size_kb = 2.E1\n",
       [](const Settings& s) { EXPECT_EQ(s.io_buffer_size, 20480u); }},
      {"I/O buffer is at least one byte", "[performance]\nio_buffer_size_kb = 0\n",
       [](const Settings& s) { EXPECT_EQ(s.io_buffer_size, 1u); }},
      {"hexadecimal is not decimal float text", "[performance]\nio_buffer_size_kb = 0x10\n",
       [](const Settings& s) { EXPECT_EQ(s.io_buffer_size, 8192u); }},
      {"a lone point is not a number", "[performance]\nio_buffer_size_kb = .\n",
       [](const Settings& s) { EXPECT_EQ(s.io_buffer_size, 8192u); }},
      {"an exponent needs digits", "[performance]\nio_buffer_size_kb = 1e\n",
       [](const Settings& s) { EXPECT_EQ(s.io_buffer_size, 8192u); }},
      {"a unit after the number is invalid", "[performance]\nio_buffer_size_kb = 8 kb\n",
       [](const Settings& s) { EXPECT_EQ(s.io_buffer_size, 8192u); }},
      {"temperature has no range check", "[ai]\ntemperature = -3.5\ntop_p = 1e3\n",
       [](const Settings& s) {
         // A negative temperature and a top_p of 1000 both pass through unchanged.
         EXPECT_DOUBLE_EQ(s.ai.temperature, -3.5);
         EXPECT_DOUBLE_EQ(s.ai.top_p, 1000.0);
       }},
      {"input file size below 0.1 MB takes 5 MB",
       "[cognitive-training]\nmax_input_file_size_mb = 0.05\n",
       [](const Settings& s) { EXPECT_EQ(s.max_input_file_size, 5242880u); }},
      {"input file size has a ceiling of 15 MB",
       "[cognitive-training]\nmax_input_file_size_mb = 100\n",
       [](const Settings& s) { EXPECT_EQ(s.max_input_file_size, 15728640u); }},
      {"input file size of not-a-number takes 5 MB, never 0",
       "[cognitive-training]\nmax_input_file_size_mb = nan\n",
       [](const Settings& s) { EXPECT_EQ(s.max_input_file_size, 5242880u); }},
      {"cool-downs have floors",
       "[cognitive-training]\nconsolidation_cooldown_secs = 60\nsleep_cooldown_secs = -1e9\n",
       [](const Settings& s) {
         // 60 is raised to the consolidation floor of 1800, and -1e9 to the sleep floor of 7200.
         EXPECT_EQ(s.consolidation_cooldown, 1800);
         EXPECT_EQ(s.sleep_cooldown, 7200);
       }},
      {"not-a-number cool-downs take the floor",
       "[cognitive-training]\nconsolidation_cooldown_secs = nan\nsleep_cooldown_secs = -NAN\n",
       [](const Settings& s) {
         // NaN, with either sign, compares as neither above nor below a limit here, yet each
         // cool-down still ends at its floor.
         EXPECT_EQ(s.consolidation_cooldown, 1800);
         EXPECT_EQ(s.sleep_cooldown, 7200);
       }},
      {"huge cool-downs saturate", "[cognitive-training]\nsleep_cooldown_secs = inf\n",
       [](const Settings& s) { EXPECT_EQ(s.sleep_cooldown, I64_MAX); }},
  };
  // SCOPED_TRACE prefixes every failure inside check with the row's guards text, so a failing row
  // can be told apart from the rest.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.guards);
    row.check(load_from(row.file));
  }
}

// Both ceilings are 1 MiB. For example, 1023.9990234375 kb × 1024 = 1048576 − 1 = 1048575 bytes,
// which is kept because it lies just under the ceiling.
TEST(LoadSettings, BufferSizesAreClampedToOneMebibyte) {
  // performance.io_buffer_size_kb = 10000000000 once made the first
  // connection's buffer allocation throw in a worker, ending the process.
  struct Row {
    // Here file is a plain C string, and the two numbers are the bytes expected for each size
    // after loading.
    const char* guards;
    const char* file;
    uint64_t io_buffer_size;
    uint64_t max_header_size;
  };
  // Each row sets one of the two keys; the other column keeps its default (65536 for the header
  // limit, 8192 for the I/O buffer) to show that the clamp does not touch it.
  const Row rows[] = {
      {"the I/O buffer size that ended the process",
       "[performance]\nio_buffer_size_kb = 10000000000\n", 1048576, 65536},
      {"the ceiling itself is kept", "[performance]\nio_buffer_size_kb = 1024\n", 1048576, 65536},
      {"one byte under the ceiling is kept", "[performance]\nio_buffer_size_kb = 1023.9990234375\n",
       1048575, 65536},
      {"an infinite I/O buffer", "[performance]\nio_buffer_size_kb = inf\n", 1048576, 65536},
      // The head limit bounds how far a client may grow a connection's
      // buffer with header bytes.
      {"a huge head limit", "[safety]\nmax_header_size_kb = 1e300\n", 8192, 1048576},
      {"an infinite head limit", "[safety]\nmax_header_size_kb = +Infinity\n", 8192, 1048576},
      {"a head limit at the ceiling", "[safety]\nmax_header_size_kb = 1024\n", 8192, 1048576},
  };
  // Ties the literal 1048576 in the rows to the loader's constants, so changing a ceiling breaks
  // the build instead of leaving the table stale.
  static_assert(IO_BUFFER_SIZE_CEILING == 1048576 && HEADER_SIZE_CEILING == 1048576);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.guards);
    // Both fields are checked on every row, so a clamp that spilled into the other field would
    // fail.
    const Settings s = load_from(row.file);
    EXPECT_EQ(s.io_buffer_size, row.io_buffer_size);
    EXPECT_EQ(s.max_header_size, row.max_header_size);
  }
}

// A directory stands where the file should be, so the path exists but cannot be read as text;
// loading still gives defaults, and port 8080 stands for all of them.
TEST(LoadSettings, UnreadableFileGivesDefaults) {
  TempDir dir;
  // create_directories makes main.toml itself a directory, not just its parents.
  std::filesystem::create_directories(dir.path() / "cfg" / "main.toml");  // a directory
  ScopedChdir in_dir(dir.path());
  EXPECT_EQ(load_settings().port, 8080);
}

// Raw entries are keyed section.key. A key before any header, or under the empty header [], has an
// empty section and so becomes .a or .x; [s] switches to s and [] switches back.
TEST(ParseTomlEntries, StoresSectionDotKey) {
  const auto entries = parse_toml_entries("a = 1\n[s]\nk = v\n[]\nx = y\n");
  const std::map<std::string, std::string> expected = {{".a", "1"}, {"s.k", "v"}, {".x", "y"}};
  EXPECT_EQ(entries, expected);
}

// Four threads each make 2000 whole-record comparisons and 2000 single-field reads against one
// shared record, and every result must equal the original.
TEST(SettingsSnapshot, ReadersAtOnceEachGetTheWholeRecord) {
  // Connections take snapshots from many workers at once; texts longer than
  // any small-string buffer make a copy that tears or misses a field show.
  Settings original;
  original.host = std::string(100, 'h');
  original.base_path = std::string(100, 'b');
  original.port = 1234;
  original.idle_timeout = 77;
  original.ai.llm_host = std::string(100, 'a');
  original.ai_emotional.llm_host = std::string(100, 'e');
  original.ai_emotional.max_tokens = 99;
  original.personas_enabled = true;
  // The record is const and the readers only read it, so any mismatch comes from how a snapshot or
  // read copies the data, not from a writer.
  const SharedSettings shared(original);
  std::vector<std::thread> readers;
  // Atomic because all four threads may add to it at once.
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // The comparison covers the whole Settings record, so a copy that tears or skips any field
        // counts once.
        if (!(settings_snapshot(shared) == original)) ++mismatches;
        // read hands the callback a Settings reference and returns the callback's result, here the
        // port.
        if (shared.read([](const Settings& s) { return s.port; }) != 1234) ++mismatches;
      }
    });
  }
  // Every thread is joined before the count is read, so all increments are complete and visible.
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace larkspire
