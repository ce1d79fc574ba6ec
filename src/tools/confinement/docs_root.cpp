/*
 * Confines paths to a canonical docs root and opens files beneath it without following symlinks.
 * DocsRoot holds the root's canonical path. resolve_existing turns a caller's relative path into a
 * canonical one that must still lie under the root; rel_path and contains compare paths component
 * by component. OpenedRoot pairs the root with a descriptor for it, or with the error from opening
 * it. Its opens use openat2 with RESOLVE_BENEATH and no symlinks, and fall back to a per-component
 * O_NOFOLLOW walk, remembering process-wide, in an atomic flag, when openat2 is missing.
 */
#include "tools/confinement/docs_root.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/text.hpp"
#include "tools/confinement/path_text.hpp"

namespace zorv::docs {
namespace fs = std::filesystem;

namespace {

// A path split into components: empty and `.` components are dropped, `..` is kept as it is.
struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
};

// "a//./b" gives relative {a, b}; "/" gives absolute with no parts. The loop runs while at <=
// size, so the text after the last slash is examined once, and at = size + 1 ends it.
Components components_of(std::string_view path) {
  Components result;
  result.absolute = !path.empty() && path.front() == '/';
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") result.parts.push_back(part);
    at = end + 1;
  }
  return result;
}

// The components of `path` after those of `root`, or nothing when `path` is not under `root`.
std::optional<std::vector<std::string_view>> strip_root(std::string_view root, std::string_view path) {
  const Components root_parts = components_of(root);
  Components path_parts = components_of(path);
  // Components are compared as text and nothing is resolved. Example: root "/docs" and path
  // "/docs/a/b" leave {a, b}; "/docsx/a" fails because "docs" differs from "docsx"; a relative
  // path is never under an absolute root.
  if (root_parts.absolute != path_parts.absolute) return std::nullopt;
  if (path_parts.parts.size() < root_parts.parts.size()) return std::nullopt;
  for (std::size_t index = 0; index < root_parts.parts.size(); ++index) {
    if (root_parts.parts[index] != path_parts.parts[index]) return std::nullopt;
  }
  path_parts.parts.erase(path_parts.parts.begin(),
                         path_parts.parts.begin() + static_cast<std::ptrdiff_t>(root_parts.parts.size()));
  return std::move(path_parts.parts);
}

Error os_error(int error_number) { return Error{os_error_text(error_number)}; }

// Retries only on EINTR and always adds O_CLOEXEC; on failure returns -1 with errno from the last
// attempt.
int open_retrying(int dir_fd, const char* path, int flags) {
  int fd;
  do {
    fd = ::openat(dir_fd, path, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// -1 with errno set on failure; ENOSYS when the kernel (or a sandbox) lacks openat2.
int openat2_beneath(int dir_fd, const char* path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // EINTR is always retried. EAGAIN is retried while the attempt count, which EINTR retries also
  // raise, is below eight, so at most nine calls end in EAGAIN.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: the kernel saw a concurrent rename or mount and asks for a retry.
    if (errno == EINTR || (errno == EAGAIN && attempt < 8)) continue;
    return -1;
  }
}

// Each component before the last is opened as an O_PATH directory with O_NOFOLLOW, relative to the
// previous one, so a symlink at any step makes the open fail rather than lead elsewhere. Only the
// last component gets the caller's flags. Assigning each new descriptor to current closes the
// previous one.
Result<UniqueFd> open_stepwise(int dir_fd, std::string_view rel, int flags) {
  const Components parts = components_of(rel);
  // An empty path opens the starting directory itself, with the caller's flags.
  if (parts.parts.empty()) {
    UniqueFd fd{open_retrying(dir_fd, ".", flags)};
    if (!fd) return std::unexpected(os_error(errno));
    return fd;
  }
  UniqueFd current;
  int at = dir_fd;
  for (std::size_t index = 0; index < parts.parts.size(); ++index) {
    const std::string part{parts.parts[index]};
    const bool last = index + 1 == parts.parts.size();
    const int part_flags = last ? (flags | O_NOFOLLOW) : (O_PATH | O_DIRECTORY | O_NOFOLLOW);
    UniqueFd next{open_retrying(at, part.c_str(), part_flags)};
    if (!next) return std::unexpected(os_error(errno));
    if (last && (flags & O_PATH) != 0) {
      // O_PATH with O_NOFOLLOW opens a link itself instead of refusing it.
      struct stat status {};
      if (::fstat(next.get(), &status) != 0) return std::unexpected(os_error(errno));
      // ELOOP matches what openat2 reports under RESOLVE_NO_SYMLINKS, so both routes fail alike on
      // a final link.
      if (S_ISLNK(status.st_mode)) return std::unexpected(os_error(ELOOP));
    }
    current = std::move(next);
    at = current.get();
  }
  return current;
}

// Set only on ENOSYS; from then on every open in the process goes straight to the stepwise walk.
// EPERM leaves it unset, so each open under such a sandbox tries openat2 first.
std::atomic<bool> openat2_missing{false};

// The part of `path` below `root` when it is a plain relative path (components that are neither
// empty, `.` nor `..`, and no NUL), as the NUL-terminated tail of `path`'s own text; nothing
// otherwise. Canonical paths from a walk are of this kind, so opening them needs no copy.
const char* plain_tail(const std::string& root, const std::string& path) {
  // Example: root "/docs" and path "/docs/a/b.md" give "a/b.md" inside path's own buffer; "/docs",
  // "/docsx/a", "/docs//a" and "/docs/a/" give nullptr. With root "/", skip is 1, so the check
  // starts at the path's second character.
  std::size_t skip = root.size() + 1;
  if (root == "/") {
    skip = 1;
  } else if (path.size() <= skip || path.compare(0, root.size(), root) != 0 || path[root.size()] != '/') {
    return nullptr;
  }
  if (path.size() <= skip) return nullptr;
  const std::string_view rest = std::string_view{path}.substr(skip);
  if (rest.find('\0') != std::string_view::npos) return nullptr;
  std::size_t at = 0;
  while (at <= rest.size()) {
    std::size_t end = rest.find('/', at);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view part = rest.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return nullptr;
    at = end + 1;
  }
  // The result borrows path's storage, so it is valid only while that string is unchanged.
  return path.c_str() + skip;
}

}  // namespace

Result<fs::path> canonical_path(const fs::path& path) {
  // realpath takes a C string, so an embedded NUL would silently shorten the path; such a path is
  // refused first.
  if (path.native().find('\0') != std::string::npos) return fail("path contains a NUL byte");
  char* resolved = ::realpath(path.c_str(), nullptr);
  // realpath resolves every link and requires each component to exist, so a missing component
  // fails here with the OS error.
  if (resolved == nullptr) return std::unexpected(os_error(errno));
  fs::path result{resolved};
  std::free(resolved);
  return result;
}

Result<DocsRoot> DocsRoot::make(const fs::path& dir) {
  auto canonical = canonical_path(dir);
  if (!canonical)
    return std::unexpected(std::move(canonical.error()).context("canonicalizing docs root " + display_path(dir)));
  struct stat status {};
  // Only the canonical path is kept, not a descriptor; each open() opens the directory again.
  if (::stat(canonical->c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return fail("docs root is not a directory: " + display_path(*canonical));
  }
  // A shared pointer to a const path lets every copy of the root, such as each docs tool's, share
  // one path object.
  return DocsRoot{std::make_shared<const fs::path>(std::move(*canonical))};
}

Result<fs::path> DocsRoot::resolve_existing(std::optional<std::string_view> rel) const {
  // A missing or blank argument resolves to the root itself. A leading '/' and any ".." component
  // are refused before the file system is touched. Example: "guides/intro.md" under "/srv/docs"
  // becomes "/srv/docs/guides/intro.md" before canonicalizing.
  const std::string_view trimmed = trim_space(rel.value_or(std::string_view{}));
  std::string candidate = root_->native();
  if (!trimmed.empty()) {
    if (trimmed.front() == '/') return fail("path must be relative to docs root");
    for (const std::string_view part : components_of(trimmed).parts) {
      if (part == "..") return fail("path escapes docs root");
    }
    if (candidate.back() != '/') candidate += '/';
    candidate += trimmed;
  }
  auto canonical = canonical_path(fs::path{std::move(candidate)});
  if (!canonical) {
    return std::unexpected(
        std::move(canonical.error()).context("path does not exist inside docs root: " + decode_lossy(trimmed)));
  }
  // A symlink inside the root can point outside it, and realpath follows it, so containment is
  // checked on the resolved path.
  if (!contains(*canonical)) return fail("path escapes docs root: " + decode_lossy(trimmed));
  return canonical;
}

Result<std::string> DocsRoot::rel_path(const fs::path& path) const {
  // The root itself leaves no components, so the remainder is empty.
  const auto parts = strip_root(root_->native(), path.native());
  if (!parts) return fail("path " + display_path(path) + " is not under docs root " + display_path(*root_));
  std::string remainder;
  for (const std::string_view part : *parts) {
    if (!remainder.empty()) remainder += '/';
    remainder += part;
  }
  return path_to_slash(fs::path{remainder});
}

// Decided from path components alone, without touching the file system.
bool DocsRoot::contains(const fs::path& path) const { return strip_root(root_->native(), path.native()).has_value(); }

OpenedRoot DocsRoot::open() const {
  const auto opened = [&]() -> Result<UniqueFd> {
    // Opening from "/" puts every component of the root's own path under the same no-symlink
    // rules; substr(1) drops the leading slash that realpath's absolute result always has.
    UniqueFd top{open_retrying(AT_FDCWD, "/", O_PATH | O_DIRECTORY)};
    if (!top) return std::unexpected(os_error(errno));
    return detail::open_under(top.get(), std::string_view{root_->native()}.substr(1), O_PATH | O_DIRECTORY,
                              detail::OpenMethod::Automatic);
  };
  auto fd = opened();
  // A failed open does not fail here: the error is kept in the OpenedRoot and returned by each
  // later open_beneath.
  if (!fd)
    return OpenedRoot{*this,
                      std::unexpected(std::move(fd.error()).context("opening docs root " + display_path(*root_)))};
  return OpenedRoot{*this, std::move(fd)};
}

Result<UniqueFd> DocsRoot::open_beneath(const fs::path& path, int flags) const {
  // Each call opens the root again; an OpenedRoot from open() serves many opens with one root
  // descriptor.
  return open().open_beneath(path, flags);
}

Result<struct stat> DocsRoot::stat_beneath(const fs::path& path) const { return open().stat_beneath(path); }

Result<UniqueFd> OpenedRoot::open_beneath(const fs::path& path, int flags) const {
  const DocsRoot& root = root_;
  // A plain tail needs no component split or copy and goes directly to openat2 or the walk.
  if (fd_) {
    if (const char* tail = plain_tail(root.root().native(), path.native()))
      return detail::open_plain_under(fd_->get(), tail, flags);
  }
  // The under-root check comes before the stored root error, so a path outside the root gets that
  // message even when the root could not be opened.
  const auto parts = strip_root(root.root().native(), path.native());
  if (!parts) return fail("path " + display_path(path) + " is not under docs root " + display_path(root.root()));
  if (!fd_) return std::unexpected(fd_.error());
  std::string rel;
  for (const std::string_view part : *parts) {
    if (!rel.empty()) rel += '/';
    rel += part;
  }
  // Any ".." component left in rel is refused by open_under with EXDEV.
  return detail::open_under(fd_->get(), rel, flags, detail::OpenMethod::Automatic);
}

Result<struct stat> OpenedRoot::stat_beneath(const fs::path& path) const {
  // O_PATH needs no read permission and does not touch the file's content, so stat works on
  // unreadable files; a final symlink still fails on both routes.
  auto fd = open_beneath(path, O_PATH);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat status {};
  if (::fstat(fd->get(), &status) != 0) return std::unexpected(os_error(errno));
  return status;
}

namespace detail {

Result<UniqueFd> open_under(int dir_fd, std::string_view rel, int flags, OpenMethod method) {
  // The text goes to the kernel as a C string, so an embedded NUL would cut it short.
  if (rel.find('\0') != std::string_view::npos) return fail("path contains a NUL byte");
  // Canonical paths hold no `..`; one here means the path was never checked.
  const Components parts = components_of(rel);
  // EXDEV is what openat2 returns when RESOLVE_BENEATH is violated, so both routes report an
  // escape the same way.
  if (parts.absolute) return std::unexpected(os_error(EXDEV));
  for (const std::string_view part : parts.parts) {
    if (part == "..") return std::unexpected(os_error(EXDEV));
  }
  // Automatic skips openat2 once it is known to be missing; Openat2 never falls back; Stepwise
  // never tries openat2.
  if (method == OpenMethod::Automatic && openat2_missing.load(std::memory_order_relaxed)) method = OpenMethod::Stepwise;
  if (method != OpenMethod::Stepwise) {
    const std::string path = rel.empty() ? std::string{"."} : std::string{rel};
    UniqueFd fd{openat2_beneath(dir_fd, path.c_str(), flags)};
    if (fd) return fd;
    // A kernel before 5.6 has no openat2; some sandboxes refuse unknown calls with EPERM. The
    // step-by-step open gives the same guarantee, only with more calls.
    const int error_number = errno;
    const bool unsupported = error_number == ENOSYS || error_number == EPERM;
    // Any other error, such as ENOENT, is final and not retried stepwise; with method Openat2,
    // ENOSYS and EPERM are final too.
    if (!unsupported || method == OpenMethod::Openat2) return std::unexpected(os_error(error_number));
    if (error_number == ENOSYS) openat2_missing.store(true, std::memory_order_relaxed);
  }
  return open_stepwise(dir_fd, rel, flags);
}

// Skips open_under's checks, since plain_tail has already ensured a relative path with no empty,
// "." or ".." component and no NUL.
Result<UniqueFd> open_plain_under(int dir_fd, const char* rel, int flags) {
  if (!openat2_missing.load(std::memory_order_relaxed)) {
    UniqueFd fd{openat2_beneath(dir_fd, rel, flags)};
    if (fd) return fd;
    const int error_number = errno;
    if (error_number != ENOSYS && error_number != EPERM) return std::unexpected(os_error(error_number));
    if (error_number == ENOSYS) openat2_missing.store(true, std::memory_order_relaxed);
  }
  return open_stepwise(dir_fd, rel, flags);
}

}  // namespace detail

}  // namespace zorv::docs
