#include "web/static_files.h"

#include <array>
#include <filesystem>
#include <string>
#include <utility>

#include "compression/gzip_encoder.h"
#include "utils/process_state.h"
#include "security/path_utils.h"
#include "utils/ascii.h"
#include "utils/file_io.h"
#include "web/compressed_body.h"
#include "web/http_infra.h"

namespace larkspire {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view DEFAULT_CONTENT_TYPE = "application/octet-stream";
constexpr std::string_view CACHE_CONTROL_VALUE = "public, max-age=86400";

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

// Matched case-sensitively.
constexpr std::array<ContentType, 11> CONTENT_TYPES{{
    {"css", "text/css"},
    {"js", "application/javascript"},
    {"mjs", "application/javascript"},
    {"txt", "text/plain"},
    {"ico", "image/x-icon"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
}};

// Matched after lower-casing.
constexpr std::array<std::string_view, 10> COMPRESSIBLE_EXTENSIONS{
    "js", "json", "html", "htm", "css", "mjs", "svg", "txt", "xml", "csv"};

HandlerOutcome finish(AccessLogRecord record, uint16_t status, uint64_t bytes, bool close) {
  record.status = status;
  record.bytes = bytes;
  return HandlerOutcome{std::move(record), close};
}

HandlerOutcome answer_error(ConnWriter& writer, const HttpError& error, AccessLogRecord record,
                            bool client_wants_close) {
  write_error_page(writer, error);
  return finish(std::move(record), error.status, 0, client_wants_close);
}

bool wants_close(bool client_wants_close) {
  return client_wants_close || SHUTDOWN.load();
}

// A GET body that could not be completed after its head went out: 499 when
// the client went away, 500 otherwise. The connection cannot be reused.
HandlerOutcome body_failed(AccessLogRecord record, bool client_gone) {
  return finish(std::move(record), client_gone ? 499 : 500, 0, true);
}

HandlerOutcome serve_head(FileReader& file, std::string_view content_type, bool compress,
                          ConnWriter& writer, bool client_wants_close, AccessLogRecord record) {
  ResponseHead head(200, "OK");
  head.content_type(content_type);
  if (compress) {
    head.chunked().header("Content-Encoding", "gzip").header("Vary", "Accept-Encoding");
  } else {
    head.content_length(file.size());
  }
  if (wants_close(client_wants_close)) head.connection_close();
  head.finish();
  if (!writer.write(head.bytes()).is_ok() || !writer.flush().is_ok()) {
    return finish(std::move(record), 500, 0, true);
  }
  return finish(std::move(record), 200, 0, client_wants_close);
}

HandlerOutcome serve_plain(FileReader& file, std::string_view content_type, ConnWriter& writer,
                           size_t piece_size, bool client_wants_close, AccessLogRecord record) {
  ResponseHead head(200, "OK");
  head.content_type(content_type)
      .content_length(file.size())
      .header("Cache-Control", CACHE_CONTROL_VALUE)
      .header("X-Content-Type-Options", "nosniff");
  if (wants_close(client_wants_close)) head.connection_close();
  head.finish();
  if (!writer.write(head.bytes()).is_ok()) return finish(std::move(record), 500, 0, true);

  // Never more than the head announced: bytes appended to a growing file
  // would be read by the client as the start of the next response.
  const uint64_t size = file.size();
  uint64_t sent = 0;
  while (sent < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece_size, size - sent));
    const Result<size_t> read = writer.write_from(file, want);
    // A failed send tells whether the client went away; a failed read is
    // the server's (500).
    if (!read) return body_failed(std::move(record), writer.client_gone());
    if (*read == 0) break;
    sent += *read;
  }
  if (!writer.flush().is_ok()) return body_failed(std::move(record), writer.client_gone());
  // A file that shrank while being sent leaves the client waiting for bytes
  // the head promised; only closing tells it the body is over.
  if (sent != size) return finish(std::move(record), 200, sent, true);
  return finish(std::move(record), 200, sent, client_wants_close);
}

HandlerOutcome serve_compressed(FileReader& file, std::string_view content_type, ConnWriter& writer,
                                size_t piece_size, bool client_wants_close,
                                AccessLogRecord record) {
  ResponseHead head(200, "OK");
  head.content_type(content_type)
      .header("Content-Encoding", "gzip")
      .header("Vary", "Accept-Encoding")
      .chunked()
      .header("X-Content-Type-Options", "nosniff");
  if (wants_close(client_wants_close)) head.connection_close();
  head.finish();
  if (!writer.write(head.bytes()).is_ok() || !writer.flush().is_ok()) {
    return body_failed(std::move(record), writer.client_gone());
  }
  GzipEncoder encoder;
  encoder.begin_block();
  const BodyResult body = send_compressed_body(encoder, file, writer, piece_size);
  if (!body.complete) return body_failed(std::move(record), body.client_gone);
  return finish(std::move(record), 200, body.bytes, client_wants_close);
}

}  // namespace

std::optional<std::string_view> file_extension(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

std::string_view content_type_for(std::optional<std::string_view> extension) {
  if (!extension) return DEFAULT_CONTENT_TYPE;
  for (const ContentType& entry : CONTENT_TYPES) {
    if (entry.extension == *extension) return entry.type;
  }
  return DEFAULT_CONTENT_TYPE;
}

bool is_compressible(std::optional<std::string_view> extension) {
  if (!extension) return false;
  const std::string lowered = ascii_lower(*extension);
  for (const std::string_view candidate : COMPRESSIBLE_EXTENSIONS) {
    if (candidate == lowered) return true;
  }
  return false;
}

HandlerOutcome serve_static(std::string_view method, std::string_view path, ConnWriter& writer,
                            const Settings& settings, std::string_view base_path,
                            bool client_wants_close, bool accepts_gzip, AccessLogRecord record) {
  const auto refuse = [&](const std::string& refusal) {
    const HttpError& error =
        refusal == PATH_ACCESS_DENIED ? HTTP_ACCESS_DENIED : HTTP_INVALID_FILE_LOCATION;
    return answer_error(writer, error, std::move(record), client_wants_close);
  };
  ResolvedPathCache& cache = resolved_path_cache();
  Result<StaticPath> found = find_static_path(path, base_path, cache);
  if (!found.is_ok()) return refuse(found.error());
  std::string file_path = found.value().canonical;

  // Every branch opens the file before anything is sent, so a file that
  // cannot be read (a directory, say) gets an error page, never a 200 head
  // followed by a broken body. The open also proves that a cached path
  // still exists, and the metadata is read only when it fails: a path
  // whose metadata cannot be read cannot be opened either. So the common
  // request is spared two system calls.
  Result<FileReader> file = FileReader::open(file_path);
  if (!file.is_ok() && found.value().unchecked) {
    Result<std::string> confirmed = confirm_static_path(found.value(), base_path, cache);
    if (!confirmed.is_ok()) return refuse(confirmed.error());
    if (confirmed.value() != file_path) {
      file_path = std::move(confirmed).value();
      file = FileReader::open(file_path);
    }
  }
  if (!file.is_ok()) {
    std::error_code error;
    (void)fs::status(file_path, error);
    const HttpError& refusal = error || method == "HEAD" ? HTTP_FILE_NOT_FOUND : HTTP_FILE_MISSING;
    return answer_error(writer, refusal, std::move(record), client_wants_close);
  }

  // An absolute canonical path: the name follows the last '/'.
  const std::string_view file_name =
      std::string_view(file_path).substr(file_path.rfind('/') + 1);
  const std::optional<std::string_view> extension = file_extension(file_name);
  const std::string_view content_type = content_type_for(extension);
  const bool compress = settings.enable_compression && accepts_gzip && is_compressible(extension);
  if (method == "HEAD") {
    return serve_head(file.value(), content_type, compress, writer, client_wants_close,
                      std::move(record));
  }
  if (compress) {
    return serve_compressed(file.value(), content_type, writer, settings.io_buffer_size,
                            client_wants_close, std::move(record));
  }
  return serve_plain(file.value(), content_type, writer, settings.io_buffer_size,
                     client_wants_close, std::move(record));
}

}  // namespace larkspire
