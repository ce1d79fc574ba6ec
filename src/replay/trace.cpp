/*
 * Formats trace errors and saves a trace atomically: it serializes the trace, writes it to a
 * temporary file beside the target, then renames that file over the target. The rename step can be
 * supplied by the caller.
 */
#include "replay/trace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/overloaded.hpp"
#include "base/text.hpp"

namespace zorv::replay {

namespace {

// Call this right after the failing call, before anything else such as close can overwrite errno.
std::error_code last_os_error() { return {errno, std::system_category()}; }

// Writes all of `bytes` to `path`, creating or truncating the file. A file this call opened but
// could not fill (a full disk, say) is removed again rather than left behind half written.
std::error_code write_file(const std::filesystem::path& path, std::string_view bytes) {
  // The 0666 mode is narrowed by the process umask; O_CLOEXEC keeps the descriptor out of programs
  // started with exec.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return last_os_error();
  std::error_code error;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      // A write interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      error = last_os_error();
      break;
    }
    // Short writes are allowed: 10 bytes with 4 written leaves 6 for the next pass.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // A close error counts only when no write error came first, so the earliest cause is the one
  // reported.
  if (::close(fd) != 0 && !error) error = last_os_error();
  if (error) ::unlink(path.c_str());
  return error;
}

std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code error;
  // The error_code overload reports failure in the return value instead of throwing.
  std::filesystem::rename(from, to, error);
  return error;
}

}  // namespace

// std::visit runs the lambda for the active kind; every kind needs one or this does not compile.
std::string TraceError::message() const {
  return std::visit(overloaded{
                        [](const trace_error::Io& e) { return "trace IO error: " + e.message; },
                        [](const trace_error::Json& e) { return "trace (de)serialization error: " + e.message; },
                        [](const trace_error::UnsupportedVersion& e) {
                          return "unsupported trace format version " + std::to_string(e.found) +
                                 " (this build supports up to " + std::to_string(e.supported) + ")";
                        },
                        [](const trace_error::BlobNotFound& e) { return "blob not found in store: " + e.hash; },
                        [](const trace_error::ReplayMismatch& e) {
                          return "replay mismatch: recorded log has " + std::to_string(e.recorded) +
                                 " entries, reconstruction has " + std::to_string(e.reconstructed);
                        },
                    },
                    kind_);
}

Trace::Trace(std::vector<core::Event> events, core::Log log, std::optional<std::uint64_t> created_at)
    : meta(TraceMeta::make(created_at)), events(std::move(events)), log(std::move(log)) {}

Trace Trace::with_policy(Json document) const& {
  // The lvalue form copies the whole trace, events and log included; the rvalue form below reuses
  // them.
  Trace copy = *this;
  copy.policy = std::move(document);
  return copy;
}

Trace Trace::with_policy(Json document) && {
  policy = std::move(document);
  return std::move(*this);
}

TraceResult<void> Trace::save_atomic(const std::filesystem::path& path) const {
  return save_atomic_with(path, rename_replacing);
}

TraceResult<void> Trace::save_atomic_with(const std::filesystem::path& path, const RenameFn& rename) const {
  // A bare file name has an empty parent, so nothing is created and the file goes in the current
  // directory.
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return std::unexpected(TraceError::io(error));
  }
  // The pid keeps processes saving the same target apart, and the same directory keeps the rename
  // on one file system.
  const std::filesystem::path temporary = temporary_path(path, static_cast<long>(::getpid()));

  auto bytes = to_json();
  // A serialization failure returns before any file is written.
  if (!bytes) return std::unexpected(std::move(bytes.error()));

  // The target is untouched whatever happens before the rename.
  if (const std::error_code error = write_file(temporary, *bytes)) return std::unexpected(TraceError::io(error));

  // The rename replaces the target in one step, so readers see the old file or the new one.
  if (const std::error_code error = rename(temporary, path)) {
    std::error_code ignored;
    // A failed cleanup is ignored so that the rename's error is the one returned.
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(TraceError::io(error));
  }
  return {};
}

std::filesystem::path temporary_path(const std::filesystem::path& target, long pid) {
  std::string name = target.filename().string();
  // For example, "runs/a.json" with pid 42 gives "runs/.a.json.42.tmp", and "out/" gives
  // "out/.trace.json.42.tmp".
  if (name.empty() || !is_valid_utf8(name)) name = "trace.json";
  return target.parent_path() / ("." + name + "." + std::to_string(pid) + ".tmp");
}

}  // namespace zorv::replay
