#include "replay/trace_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <utility>

#include "base/json_read.hpp"
#include "base/literal.hpp"
#include "core/wire/log_read.hpp"

namespace zorv::replay {

namespace {

// The content of the document is wrong: the whole story goes into the one message.
std::unexpected<Error> malformed(const Error& cause) {
  return std::unexpected(TraceError::json(cause.describe()).to_error());
}

Result<BlobRef> read_blob_ref(const Json& doc) {
  auto reader = StructReader::open(doc, "BlobRef", {"hash", "len", "media"});
  if (!reader) return std::unexpected(reader.error());
  auto hash = read_required(*reader, "hash", read_string);
  if (!hash) return std::unexpected(hash.error());
  auto len = read_required(*reader, "len", [](const Json& value) { return read_unsigned(value); });
  if (!len) return std::unexpected(len.error());
  auto media = read_required(*reader, "media", read_string);
  if (!media) return std::unexpected(media.error());
  return BlobRef{std::move(*hash), *len, std::move(*media)};
}

Result<BlobManifest> read_blob_manifest(const Json& doc) {
  auto reader = StructReader::open(doc, "BlobManifest", {"refs"});
  if (!reader) return std::unexpected(reader.error());
  auto refs = read_required(*reader, "refs", [](const Json& value) { return read_list(value, read_blob_ref); });
  if (!refs) return std::unexpected(refs.error());
  return BlobManifest{std::move(*refs)};
}

// The meta member decides whether the rest can be read at all: a foreign codename is malformed,
// a newer format version is unsupported rather than malformed.
Result<TraceMeta> read_meta(const StructReader& trace) {
  auto doc = trace.require("meta");
  if (!doc) return malformed(doc.error());
  auto reader = StructReader::open(doc->get(), "TraceMeta", {"codename", "format_version", "created_at"});
  if (!reader) return malformed(trace.member_error("meta", reader.error()));

  auto codename = read_required(*reader, "codename", read_string);
  if (!codename) return malformed(trace.member_error("meta", codename.error()));
  if (*codename != kTraceCodename) {
    return malformed(trace.member_error(
        "meta", Error{"TraceMeta: codename " + quote_literal(*codename) + " is not " + quote_literal(kTraceCodename)}));
  }
  auto version = read_required(*reader, "format_version", [](const Json& value) {
    return read_unsigned(value, std::numeric_limits<std::uint32_t>::max());
  });
  if (!version) return malformed(trace.member_error("meta", version.error()));
  if (*version > kTraceFormatVersion) {
    return std::unexpected(
        TraceError(trace_error::UnsupportedVersion{static_cast<std::uint32_t>(*version), kTraceFormatVersion})
            .to_error());
  }
  auto created_at = read_nullable(*reader, "created_at", [](const Json& value) { return read_unsigned(value); });
  if (!created_at) return malformed(trace.member_error("meta", created_at.error()));

  TraceMeta meta = TraceMeta::make(*created_at);
  meta.format_version = static_cast<std::uint32_t>(*version);
  return meta;
}

std::error_code last_os_error() { return {errno, std::system_category()}; }

// The whole content of the file, or the operating system's error.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  std::string bytes;
  char buffer[1 << 16];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const std::error_code error = last_os_error();
      ::close(fd);
      return std::unexpected(error);
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

Result<Trace> read_trace(std::string_view bytes) {
  Json doc;
  try {
    doc = Json::parse(bytes.begin(), bytes.end());
  } catch (const Json::exception& error) {  // a syntax error, or a number too large for a double
    return std::unexpected(TraceError::json(error.what()).to_error());
  }

  auto reader = StructReader::open(doc, "Trace", {"meta", "events", "log", "blobs", "policy"});
  if (!reader) return malformed(reader.error());
  auto meta = read_meta(*reader);
  if (!meta) return std::unexpected(std::move(meta.error()));
  auto events = read_required(*reader, "events", core::read_events);
  if (!events) return malformed(events.error());
  auto log = read_required(*reader, "log", core::read_log);
  if (!log) return malformed(log.error());
  auto blobs = read_required(*reader, "blobs", read_blob_manifest);
  if (!blobs) return malformed(blobs.error());

  // An absent key means no policy; a null one is a policy document that happens to be null.
  std::optional<Json> policy;
  if (const Json* document = reader->find("policy")) policy = *document;

  Trace trace(std::move(*events), std::move(*log), meta->created_at);
  trace.meta = std::move(*meta);
  trace.blobs = std::move(*blobs);
  trace.policy = std::move(policy);
  return trace;
}

Result<Trace> load_trace(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    const std::error_code code = bytes.error();
    return std::unexpected(TraceError(trace_error::Io{code, path.string() + ": " + code.message()}).to_error());
  }
  return read_trace(*bytes);
}

}  // namespace zorv::replay
