/*
 * Resolves the CA bundle file and CA directory that HTTPS transfers are given, asking only through
 * a CaSystem so the environment and file system can be replaced. find_ca_certificates settles the
 * file and the directory independently: a non-empty variable wins and must name something usable,
 * otherwise the first existing entry of the fixed lists is taken. A variable that names nothing
 * usable fails at once instead of falling back, and the lookup fails only when neither a file nor
 * a directory results.
 */
#include "providers/ca_certificates.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace zorv::providers {

namespace {

// An empty value is treated as unset, so SSL_CERT_FILE="" moves on to CURL_CA_BUNDLE instead of
// naming an empty path.
std::optional<std::string> set_variable(const CaSystem& system, std::string_view name) {
  auto value = system.variable(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The first path of `paths` that `usable` accepts.
template <std::size_t N>
std::optional<std::string> first_usable(const std::array<std::string_view, N>& paths,
                                        const std::function<bool(const std::string&)>& usable) {
  for (const std::string_view path : paths) {
    if (usable(std::string(path))) return std::string(path);
  }
  return std::nullopt;
}

// A ':'-separated directory list as OpenSSL reads SSL_CERT_DIR: usable when any entry is a directory.
bool any_directory(const std::string& list, const std::function<bool(const std::string&)>& is_directory) {
  std::size_t start = 0;
  // The <= bound lets the entry after the last colon be checked, and empty entries are skipped.
  // For "/a:/b", "/a" ends at 2, "/b" ends at the size 5, then start becomes 6 and the loop stops.
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    if (end > start && is_directory(list.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

Error nothing_found() {
  std::vector<std::string_view> tried(kCaBundleFiles.begin(), kCaBundleFiles.end());
  tried.insert(tried.end(), kCaDirectories.begin(), kCaDirectories.end());
  return Error(fmt::format(
      "no CA certificates to verify the endpoint with: {}, {} and {} are unset, and none of these exists: {} "
      "(set {} to a file of PEM CA certificates)",
      kCertFileVariable, kCertDirVariable, kCurlBundleVariable, fmt::join(tried, ", "), kCertFileVariable));
}

}  // namespace

CaSystem this_system() {
  return CaSystem{
      [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      [](const std::string& path) {
        std::error_code error;
        // The error_code overloads make a missing or inaccessible path answer false instead of
        // throwing; a regular file must also be readable by this process.
        return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), R_OK) == 0;
      },
      [](const std::string& path) {
        std::error_code error;
        return std::filesystem::is_directory(path, error);
      },
  };
}

std::string CaCertificates::describe() const {
  if (bundle_file && directory) return fmt::format("{} and {}", *bundle_file, *directory);
  // With only one of the two set, that one is named; with neither, "nothing".
  return bundle_file.value_or(directory.value_or("nothing"));
}

Result<CaCertificates> find_ca_certificates(const CaSystem& system) {
  CaCertificates found;

  // Kept so the error names whichever variable supplied the path.
  std::string_view file_variable = kCertFileVariable;
  std::optional<std::string> file = set_variable(system, kCertFileVariable);
  if (!file) {
    file_variable = kCurlBundleVariable;
    file = set_variable(system, kCurlBundleVariable);
  }
  if (file) {
    if (!system.is_readable_file(*file)) {
      return fail(fmt::format("{}=\"{}\" names no readable file of CA certificates", file_variable, *file));
    }
    found.bundle_file = std::move(file);
  } else {
    found.bundle_file = first_usable(kCaBundleFiles, system.is_readable_file);
  }

  if (auto directory = set_variable(system, kCertDirVariable)) {
    if (!any_directory(*directory, system.is_directory)) {
      return fail(fmt::format("{}=\"{}\" names no directory of CA certificates", kCertDirVariable, *directory));
    }
    found.directory = std::move(directory);
  } else {
    found.directory = first_usable(kCaDirectories, system.is_directory);
  }

  if (!found.bundle_file && !found.directory) return std::unexpected(nothing_found());
  return found;
}

}  // namespace zorv::providers
