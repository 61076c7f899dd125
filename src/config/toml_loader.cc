#include "config/toml_loader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <thread>

#include "utils/ascii.h"
#include "utils/utf8.h"

namespace larkspire {
namespace {

// ---- Value conversions. Each returns nullopt for text that does not
// convert, and the caller then keeps the default.

// Optional '+', then decimal digits within 64 bits.
std::optional<uint64_t> to_unsigned(std::string_view text) {
  return parse_unsigned_decimal(text, UINT64_MAX);
}

// Optional sign, then decimal digits within [min, max].
std::optional<int64_t> to_signed(std::string_view text, int64_t min, int64_t max) {
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  const std::optional<uint64_t> magnitude = parse_decimal_digits(text, UINT64_MAX);
  if (!magnitude) return std::nullopt;
  if (negative) {
    if (*magnitude > 0 - static_cast<uint64_t>(min)) return std::nullopt;
    return static_cast<int64_t>(0 - *magnitude);  // two's complement, exact at min
  }
  if (*magnitude > static_cast<uint64_t>(max)) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

// Decimal floating-point text: optional sign, then "inf", "infinity" or
// "nan" in any case, or digits with an optional fraction (at least one digit
// in all) and an optional exponent. No hexadecimal, no surrounding spaces.
std::optional<double> to_float(std::string_view text) {
  std::string_view body = text;
  if (body.starts_with('+') || body.starts_with('-')) body.remove_prefix(1);
  const bool special = equals_ignoring_ascii_case(body, "inf") ||
                       equals_ignoring_ascii_case(body, "infinity") ||
                       equals_ignoring_ascii_case(body, "nan");
  if (!special) {
    size_t i = 0, digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      const size_t exponent_start = i;
      while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
      if (i == exponent_start) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
  }
  // The text is validated; strtod reads exactly it (overflow gives infinity,
  // underflow zero, as wanted). The process never changes the C locale, so
  // '.' is the decimal point.
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

bool to_bool(std::string_view text) {
  return text == "true" || text == "True" || text == "TRUE" || text == "yes" || text == "Yes" ||
         text == "YES";
}

// Float to integer as a saturating cast: truncation toward zero, not-a-number
// gives 0, values beyond the range give its nearest end.
uint64_t saturate_u64(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();  // 2^64
  return static_cast<uint64_t>(v);
}

int64_t saturate_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();  // 2^63
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// ---- Lookup of one key with its default.

class Entries {
 public:
  explicit Entries(const std::map<std::string, std::string>& entries) : entries_(entries) {}

  const std::string* find(const char* name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
  }
  std::string text(const char* name, const char* fallback) const {
    const std::string* v = find(name);
    return v ? *v : fallback;
  }
  // Values above `max` do not convert.
  uint64_t unsigned_value(const char* name, uint64_t fallback,
                          uint64_t max = std::numeric_limits<uint64_t>::max()) const {
    const std::string* v = find(name);
    if (!v) return fallback;
    const std::optional<uint64_t> value = to_unsigned(*v);
    return value && *value <= max ? *value : fallback;
  }
  int64_t signed_value(const char* name, int64_t fallback, int64_t min, int64_t max) const {
    const std::string* v = find(name);
    return v ? to_signed(*v, min, max).value_or(fallback) : fallback;
  }
  double float_value(const char* name, double fallback) const {
    const std::string* v = find(name);
    return v ? to_float(*v).value_or(fallback) : fallback;
  }
  bool bool_value(const char* name, bool fallback) const {
    const std::string* v = find(name);
    return v ? to_bool(*v) : fallback;
  }
  uint16_t port(const char* name, uint16_t fallback) const {
    return static_cast<uint16_t>(std::min<uint64_t>(unsigned_value(name, fallback), 65535));
  }

 private:
  const std::map<std::string, std::string>& entries_;
};

// A cool-down given in seconds as a float, with a floor (also taken for
// not-a-number) and saturation to the signed range.
int64_t cooldown_seconds(const Entries& e, const char* name, double fallback, double floor) {
  const double v = e.float_value(name, fallback);
  return saturate_i64(std::isnan(v) ? floor : std::max(v, floor));
}

LlmEndpointSettings endpoint(const Entries& e, const std::string& section) {
  auto key = [&](const char* k) { return section + "." + k; };
  LlmEndpointSettings s;
  s.llm_host = e.text(key("llm_host").c_str(), "127.0.0.1");
  s.llm_port = e.port(key("llm_port").c_str(), 5005);
  s.llm_timeout_secs = e.unsigned_value(key("llm_timeout_secs").c_str(), 60);
  s.llm_response_timeout_secs = e.unsigned_value(key("llm_response_timeout_secs").c_str(), 300);
  return s;
}

uint64_t processor_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : n;
}

}  // namespace

std::map<std::string, std::string> parse_toml_entries(std::string_view text) {
  std::map<std::string, std::string> entries;
  if (!is_valid_utf8(text)) return entries;
  // A byte-order mark is an encoding signature, not text: left in place it
  // would make the first line no section header.
  if (text.starts_with(UTF8_BYTE_ORDER_MARK)) text.remove_prefix(UTF8_BYTE_ORDER_MARK.size());
  std::string section;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // Trimming also drops the carriage return of a CR LF line end.
    const std::string_view line = trim_whitespace(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    if (line.empty() || line.front() == '#') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      section = trim_whitespace(line.substr(1, line.size() - 2));
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trim_whitespace(line.substr(0, equals));
    std::string_view value = trim_whitespace(line.substr(equals + 1));
    if (const size_t hash = value.find('#'); hash != std::string_view::npos) {
      value = trim_whitespace(value.substr(0, hash));
    }
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    entries[section + "." + std::string(key)] = std::string(value);
  }
  return entries;
}

Settings settings_from_entries(const std::map<std::string, std::string>& entries) {
  const Entries e(entries);
  Settings s;
  s.host = e.text("core.host", "127.0.0.1");
  s.port = e.port("core.port", 8080);
  s.base_path = e.text("core.base_path", ".");

  s.max_header_size = std::min(HEADER_SIZE_CEILING,
                               saturate_u64(e.float_value("safety.max_header_size_kb", 64) * 1024));
  s.timeout_incoming = e.unsigned_value("safety.timeout_incoming_secs", 5);
  s.timeout_outgoing = e.unsigned_value("safety.timeout_outgoing_secs", 30);
  s.rate_limit_per_ip = static_cast<uint32_t>(
      e.unsigned_value("safety.rate_limit_per_ip", 10, std::numeric_limits<uint32_t>::max()));
  s.max_active_connections = e.unsigned_value("safety.max_active_connections", 512);

  s.idle_timeout = e.unsigned_value("performance.idle_timeout_secs", 60);
  s.worker_threads = e.unsigned_value("performance.worker_threads", 0);
  if (s.worker_threads == 0) s.worker_threads = processor_count();
  s.io_buffer_size =
      std::clamp<uint64_t>(saturate_u64(e.float_value("performance.io_buffer_size_kb", 8) * 1024),
                           1, IO_BUFFER_SIZE_CEILING);
  s.enable_keep_alive = e.bool_value("performance.enable_keep_alive", true);
  s.enable_compression = e.bool_value("performance.enable_compression", true);

  s.ai = endpoint(e, "ai");
  s.ai.temperature = e.float_value("ai.temperature", 0.6);
  s.ai.top_p = e.float_value("ai.top_p", 0.7);
  s.ai.top_k = static_cast<uint32_t>(
      std::min<uint64_t>(e.unsigned_value("ai.top_k", 20), std::numeric_limits<uint32_t>::max()));
  s.ai.max_tokens = std::nullopt;
  s.ai_emotional = endpoint(e, "ai-emotional");
  s.ai_emotional.max_tokens = static_cast<int32_t>(
      e.signed_value("ai-emotional.max_tokens", 4096, std::numeric_limits<int32_t>::min(),
                     std::numeric_limits<int32_t>::max()));

  const int64_t offset_hours =
      e.signed_value("time.offset_hours", 0, std::numeric_limits<int64_t>::min(),
                     std::numeric_limits<int64_t>::max());
  if (__builtin_mul_overflow(offset_hours, 60, &s.time_offset_minutes)) {
    s.time_offset_minutes = offset_hours < 0 ? std::numeric_limits<int64_t>::min()
                                             : std::numeric_limits<int64_t>::max();
  }

  s.poll_interval =
      std::max<uint64_t>(30, e.unsigned_value("cognitive-training.poll_interval_secs", 30));
  s.consolidation_cooldown =
      cooldown_seconds(e, "cognitive-training.consolidation_cooldown_secs", 3600, 1800);
  s.sleep_cooldown = cooldown_seconds(e, "cognitive-training.sleep_cooldown_secs", 21600, 7200);
  double input_mb = e.float_value("cognitive-training.max_input_file_size_mb", 5);
  // Not-a-number is treated like a value below the floor: the default.
  if (std::isnan(input_mb) || input_mb < 0.1) input_mb = 5;
  s.max_input_file_size = saturate_u64(std::min(input_mb, 15.0) * 1024 * 1024);
  s.enable_cognitive_training = e.bool_value("cognitive-training.enable_cognitive_training", false);
  s.archive_after_processing = e.bool_value("dialog.archive_after_processing", false);
  s.personas_enabled = e.bool_value("personas.enabled", false);
  return s;
}

Settings load_settings() {
  std::string content;
  if (std::FILE* file = std::fopen(SETTINGS_PATH, "rb")) {
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) content.append(chunk, n);
    // A file that cannot be read in full (a directory, an I/O error) counts
    // as absent rather than as half a configuration.
    if (std::ferror(file)) content.clear();
    std::fclose(file);
  }
  return settings_from_entries(parse_toml_entries(content));
}

Settings settings_snapshot(const SharedSettings& shared) {
  return shared.read([](const Settings& s) { return s; });
}

}  // namespace larkspire
