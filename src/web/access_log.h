// The access-log record of one request and the line made from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace larkspire {

// Starts with the values below for every request; the route handler fills
// in status and bytes (and the router request, referer and user agent).
struct AccessLogRecord {
  std::string ip;
  std::string user = "-";
  std::string request = "-";
  uint16_t status = 500;
  uint64_t bytes = 0;
  std::string referer = "-";
  std::string user_agent = "-";
};

// ip - user [time] "request" status bytes "referer" "user_agent", fields
// unescaped; `time` is the log time text of the moment the line is made.
std::string format_access_log_line(const AccessLogRecord& record, std::string_view time);

}  // namespace larkspire
