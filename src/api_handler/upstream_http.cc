#include "api_handler/upstream_http.h"

#include "utils/ascii.h"
#include "utils/utf8.h"

namespace larkspire {

LineRead read_line(ConnReader& reader, std::string* line) {
  size_t appended = 0;
  for (;;) {
    const std::string_view held = reader.buffered();
    const size_t newline = held.find('\n');
    if (newline != std::string_view::npos) {
      line->append(held.substr(0, newline + 1));
      reader.consume(newline + 1);
      return LineRead{appended + newline + 1, 0};
    }
    line->append(held);
    appended += held.size();
    reader.consume(held.size());
    const IoResult read = reader.fill();
    if (!read.ok()) return LineRead{0, read.error};
    if (read.bytes == 0) return LineRead{appended, 0};
  }
}

bool declares_chunked(std::string_view header_block) {
  return ascii_lower(header_block).find("transfer-encoding: chunked") != std::string::npos;
}

std::optional<uint64_t> declared_content_length(const std::vector<std::string>& header_lines) {
  constexpr std::string_view NAME = "content-length";
  for (const std::string& line : header_lines) {
    if (ascii_lower(line.substr(0, NAME.size())) != NAME) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return parse_unsigned_decimal(trim_whitespace(std::string_view(line).substr(colon + 1)),
                                  UINT64_MAX);
  }
  return std::nullopt;
}

}  // namespace larkspire
