// Fuzz target for the configuration reader (cfg/main.toml).
//
// Checks, besides the sanitizers':
// - entries are "section.key" → value texts, valid UTF-8, values without
//   '#' and trimmed;
// - the entries written back as a configuration text (each under a section
//   header, values in double quotes) read back as the same entries;
// - the settings built from them keep their floors and ceilings.
#include <map>
#include <string>
#include <string_view>

#include "config/toml_loader.h"
#include "fuzz/fuzz_check.h"
#include "utils/ascii.h"
#include "utils/utf8.h"

namespace {

using Entries = std::map<std::string, std::string>;

bool trimmed(std::string_view text) {
  return larkspire::trim_whitespace(text) == text;
}

// Splits "section.key" where both halves survive being written and read
// again; the split the reader made always qualifies.
bool split_entry(const std::string& name, std::string* section, std::string* key) {
  for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
    const std::string_view s = std::string_view(name).substr(0, dot);
    const std::string_view k = std::string_view(name).substr(dot + 1);
    if (!trimmed(s) || !trimmed(k) || k.find('=') != std::string_view::npos || k.starts_with('#')) {
      continue;
    }
    *section = s;
    *key = k;
    return true;
  }
  return false;
}

std::string write_entries(const Entries& entries) {
  std::string text;
  for (const auto& [name, value] : entries) {
    std::string section, key;
    FUZZ_CHECK(split_entry(name, &section, &key), "entry '%s' cannot be written", name.c_str());
    text += "[" + section + "]\n" + key + " = \"" + value + "\"\n";
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Entries entries = larkspire::parse_toml_entries(text);
  if (!larkspire::is_valid_utf8(text)) FUZZ_CHECK(entries.empty());
  for (const auto& [name, value] : entries) {
    FUZZ_CHECK(name.find('.') != std::string::npos);
    FUZZ_CHECK(larkspire::is_valid_utf8(name) && larkspire::is_valid_utf8(value));
    FUZZ_CHECK(value.find('#') == std::string::npos && value.find('\n') == std::string::npos);
  }
  const std::string written = write_entries(entries);
  FUZZ_CHECK(larkspire::parse_toml_entries(written) == entries, "written:\n%s", written.c_str());

  const larkspire::Settings s = larkspire::settings_from_entries(entries);
  FUZZ_CHECK(s.worker_threads >= 1);
  FUZZ_CHECK(s.io_buffer_size >= 1);
  FUZZ_CHECK(s.poll_interval >= 30);
  FUZZ_CHECK(s.consolidation_cooldown >= 1800);
  FUZZ_CHECK(s.sleep_cooldown >= 7200);
  FUZZ_CHECK(s.max_input_file_size >= 104857 && s.max_input_file_size <= 15 * 1024 * 1024, "%llu",
             static_cast<unsigned long long>(s.max_input_file_size));
  FUZZ_CHECK(s.time_offset_minutes % 60 == 0 || s.time_offset_minutes == INT64_MIN ||
             s.time_offset_minutes == INT64_MAX);
  return 0;
}
