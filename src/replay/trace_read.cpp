#include "replay/trace_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "base/json_read.hpp"
#include "base/literal.hpp"
#include "core/wire/field_read.hpp"
#include "core/wire/log_read.hpp"
#include "replay/trace_fields.hpp"

namespace zorv::replay {

namespace {

// The content of the document is wrong: the whole story goes into the one message.
std::unexpected<Error> malformed(const Error& cause) {
  return std::unexpected(TraceError::json(cause.describe()).to_error());
}

// The meta member decides whether the rest can be read at all: a foreign codename is malformed,
// a newer format version is unsupported rather than malformed. So its members are read one at a
// time, in table order, each checked before the next is looked at.
Result<TraceMeta> read_meta(const StructReader& trace, std::string_view member) {
  const auto& [codename_field, version_field, created_at_field] = core::wire::FieldsOf<TraceMeta>::fields;
  constexpr std::string_view type = core::wire::FieldsOf<TraceMeta>::name;
  auto doc = trace.require(member);
  if (!doc) return malformed(doc.error());
  auto reader = StructReader::open(doc->get(), type, {codename_field.name, version_field.name, created_at_field.name});
  if (!reader) return malformed(trace.member_error(member, reader.error()));

  auto codename = read_required(*reader, codename_field.name, read_string);
  if (!codename) return malformed(trace.member_error(member, codename.error()));
  if (*codename != kTraceCodename) {
    return malformed(trace.member_error(member, Error{std::string(type) + ": codename " + quote_literal(*codename) +
                                                      " is not " + quote_literal(kTraceCodename)}));
  }
  auto version = read_required(*reader, version_field.name, read_u32);
  if (!version) return malformed(trace.member_error(member, version.error()));
  if (*version > kTraceFormatVersion) {
    return std::unexpected(TraceError(trace_error::UnsupportedVersion{*version, kTraceFormatVersion}).to_error());
  }
  auto created_at = read_nullable(*reader, created_at_field.name, core::wire::read_member<std::uint64_t>);
  if (!created_at) return malformed(trace.member_error(member, created_at.error()));

  TraceMeta meta = TraceMeta::make(*created_at);
  meta.format_version = *version;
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

  const auto& [meta_field, events_field, log_field, blobs_field, policy_field] = core::wire::FieldsOf<Trace>::fields;
  auto reader =
      StructReader::open(doc, core::wire::FieldsOf<Trace>::name,
                         {meta_field.name, events_field.name, log_field.name, blobs_field.name, policy_field.name});
  if (!reader) return malformed(reader.error());
  auto meta = read_meta(*reader, meta_field.name);
  if (!meta) return std::unexpected(std::move(meta.error()));
  // Events and log entries name their position in errors ("event 12: ..."), as the kernel reads them.
  auto events = read_required(*reader, events_field.name, core::read_events);
  if (!events) return malformed(events.error());
  auto log = read_required(*reader, log_field.name, core::read_log);
  if (!log) return malformed(log.error());
  auto blobs = read_required(*reader, blobs_field.name, core::wire::read_member<BlobManifest>);
  if (!blobs) return malformed(blobs.error());

  // An absent key means no policy; a null one is a policy document that happens to be null.
  std::optional<Json> policy;
  if (const Json* document = reader->find(policy_field.name)) policy = *document;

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
