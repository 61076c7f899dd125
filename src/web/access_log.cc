/*
 * Assembles one access-log line from a record and a time text by appending the fields in a fixed
 * order, with status and bytes as decimal text.
 */
#include "web/access_log.h"

namespace larkspire {

std::string format_access_log_line(const AccessLogRecord& record, std::string_view time) {
  std::string line;
  // The 64 spare bytes cover the separators and the two decimal numbers.
  line.reserve(64 + record.ip.size() + record.request.size() + record.referer.size() +
               record.user_agent.size() + time.size());
  line.append(record.ip).append(" - ").append(record.user).append(" [").append(time);
  line.append("] \"").append(record.request).append("\" ");
  line.append(std::to_string(record.status)).append(" ").append(std::to_string(record.bytes));
  line.append(" \"").append(record.referer).append("\" \"").append(record.user_agent);
  line.append("\"");
  return line;
}

}  // namespace larkspire
