// The reader of cfg/main.toml: a small subset of TOML.
//
// Lines, keys and values are trimmed of Unicode White_Space (so a no-break
// space pasted from a web page does no harm); empty lines and lines starting
// with '#' are skipped; "[name]" opens section `name`; any other line is
// `key = value`, split at the first '='. A value is cut at its first '#'
// (also inside quotes) and loses one pair of double quotes only when it both
// starts and ends with one. Entries are stored as "section.key" (case-sensitive; keys before the
// first section get a leading dot and never match); a later line replaces
// an earlier one. Lines that fit none of these rules are ignored.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "config/settings.h"

namespace larkspire {

// The configuration file, relative to the working directory.
inline constexpr char SETTINGS_PATH[] = "cfg/main.toml";

// Every "section.key" → value entry of a configuration text. Text that is not
// valid UTF-8 yields no entries; a leading UTF-8 byte-order mark is skipped.
std::map<std::string, std::string> parse_toml_entries(std::string_view text);

// Settings from entries: every key absent or not converting takes its
// default, then the floors and ceilings apply. Never fails.
Settings settings_from_entries(const std::map<std::string, std::string>& entries);

}  // namespace larkspire
