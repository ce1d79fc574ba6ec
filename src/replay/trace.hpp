#pragma once
// The trace file: every event a brain was fed, its log, a blob manifest and the run's policy,
// written as one pretty-printed JSON document and saved so that readers never see half of it.

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/event.hpp"
#include "core/record.hpp"

namespace zorv::replay {

inline constexpr std::string_view kTraceCodename = "zorv-trace";
inline constexpr std::uint32_t kTraceFormatVersion = 1;

struct TraceMeta {
  std::string codename{kTraceCodename};
  std::uint32_t format_version = kTraceFormatVersion;
  // Milliseconds since the Unix epoch; the host uses the time of the first recorded tick.
  std::optional<std::uint64_t> created_at;

  static TraceMeta make(std::optional<std::uint64_t> created_at) {
    TraceMeta meta;
    meta.created_at = created_at;
    return meta;
  }
  bool operator==(const TraceMeta&) const = default;
};

// A large payload kept outside the trace, keyed by its content hash.
struct BlobRef {
  std::string hash;
  std::uint64_t len = 0;
  std::string media;
  bool operator==(const BlobRef&) const = default;
};

struct BlobManifest {
  std::vector<BlobRef> refs;
  bool operator==(const BlobManifest&) const = default;
};

namespace trace_error {
// `message` is the operating system's text for `code`, or a text of its own when there is no code.
struct Io {
  std::error_code code;
  std::string message;
  bool operator==(const Io&) const = default;
};
struct Json {
  std::string message;
  bool operator==(const Json&) const = default;
};
struct UnsupportedVersion {
  std::uint32_t found = 0;
  std::uint32_t supported = kTraceFormatVersion;
  bool operator==(const UnsupportedVersion&) const = default;
};
struct BlobNotFound {
  std::string hash;
  bool operator==(const BlobNotFound&) const = default;
};
struct ReplayMismatch {
  std::size_t recorded = 0;
  std::size_t reconstructed = 0;
  bool operator==(const ReplayMismatch&) const = default;
};
}  // namespace trace_error

// Every failure of a trace operation.
class TraceError {
 public:
  using Kind = std::variant<trace_error::Io, trace_error::Json, trace_error::UnsupportedVersion,
                            trace_error::BlobNotFound, trace_error::ReplayMismatch>;

  // Any one kind is an error: TraceError(trace_error::BlobNotFound{hash}).
  template <class K>
    requires std::constructible_from<Kind, K&&>
  TraceError(K&& kind) : kind_(std::forward<K>(kind)) {}  // NOLINT(google-explicit-constructor)

  static TraceError io(std::error_code code) { return TraceError(trace_error::Io{code, code.message()}); }
  static TraceError io(std::string message) { return TraceError(trace_error::Io{{}, std::move(message)}); }
  static TraceError json(std::string message) { return TraceError(trace_error::Json{std::move(message)}); }

  const Kind& kind() const { return kind_; }

  // "trace IO error: {}", "trace (de)serialization error: {}",
  // "unsupported trace format version {} (this build supports up to {})",
  // "blob not found in store: {}", "replay mismatch: recorded log has {} entries, reconstruction has {}".
  std::string message() const;

  // The same message as a `zorv::Error`, for callers that report errors of every kind alike.
  Error to_error() const { return Error{message()}; }
  operator Error() const { return to_error(); }  // NOLINT(google-explicit-constructor)

  bool operator==(const TraceError&) const = default;

 private:
  Kind kind_;
};

template <class T>
using TraceResult = std::expected<T, TraceError>;

// Moves `from` onto `to`, replacing `to`; returns the failure, or an empty code.
using RenameFn = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;

struct Trace {
  TraceMeta meta;
  std::vector<core::Event> events;  // in submission order, ticks included
  core::Log log;
  BlobManifest blobs;
  std::optional<Json> policy;  // the run's policy document; absent when the run had none

  Trace() = default;
  // Format version 1, an empty manifest, no policy.
  Trace(std::vector<core::Event> events, core::Log log, std::optional<std::uint64_t> created_at);

  // The same trace with `policy` set; a JSON null is a policy too, written as "policy": null.
  Trace with_policy(Json document) const&;
  Trace with_policy(Json document) &&;

  // The file form: one document with the keys "meta", "events", "log", "blobs" and, when there
  // is a policy, "policy", in that order; two-space indentation; no trailing newline.
  TraceResult<std::string> to_json() const;

  // Writes the file form beside `path` under a temporary name and renames it onto `path`, so the
  // previous file is replaced whole or left as it was. Missing parent directories are created.
  TraceResult<void> save_atomic(const std::filesystem::path& path) const;
  // `save_atomic` with the rename step supplied by the caller.
  TraceResult<void> save_atomic_with(const std::filesystem::path& path, const RenameFn& rename) const;

  bool operator==(const Trace&) const = default;
};

// The temporary file `save_atomic` writes first: ".{name}.{pid}.tmp" in the target's directory,
// where name is the target's file name, or "trace.json" when it has none or it is not UTF-8.
std::filesystem::path temporary_path(const std::filesystem::path& target, long pid);

}  // namespace zorv::replay
