// The static file service behind GET and HEAD.
//
// Files under `base_path` (see security/path_utils.h for the layout and the
// refusals) are sent with a content type from a fixed table. Text-like files
// are gzip-compressed on the fly, in chunks, when the client accepts gzip
// and compression is enabled; everything else is sent as it is with a
// one-day cache lifetime. Files are streamed in io_buffer_size pieces and
// never read whole.
#pragma once

#include <optional>
#include <string_view>

#include "config/settings.h"
#include "web/conn_io.h"
#include "web/handler.h"

namespace larkspire {

// The file name's extension: the text after its last dot. Absent when there
// is no dot or the only dot starts the name; empty for a name ending in a dot.
std::optional<std::string_view> file_extension(std::string_view file_name);
// By extension, case-sensitive; "application/octet-stream" when unknown.
std::string_view content_type_for(std::optional<std::string_view> extension);
// By extension, ignoring case.
bool is_compressible(std::optional<std::string_view> extension);

// `method` is "GET" or "HEAD". Writes the whole response; the connection is
// kept when the client did not ask to close and the response went out
// complete.
HandlerOutcome serve_static(std::string_view method, std::string_view path, ConnWriter& writer,
                            const Settings& settings, std::string_view base_path,
                            bool client_wants_close, bool accepts_gzip, AccessLogRecord record);

}  // namespace larkspire
