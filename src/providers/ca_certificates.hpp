#pragma once
// Where the CA certificates that verify an HTTPS endpoint are kept on this system.
//
// libcurl falls back on the CA paths compiled into it, which are the paths of the distribution it
// was built on: a wheel that carries its own libcurl would then verify nothing on a distribution
// that keeps its certificates elsewhere. Every HTTPS transfer is therefore given the paths found
// here. The environment's settings come first, as OpenSSL and the curl program read them, each
// replacing its own default: the bundle file of SSL_CERT_FILE (else CURL_CA_BUNDLE), the directory
// of SSL_CERT_DIR. Whatever they leave open is the first bundle file and the first directory of
// the lists below that exist.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zorv::providers {

// Bundle files of PEM certificates, in the order they are looked for.
inline constexpr std::array<std::string_view, 7> kCaBundleFiles = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL, CentOS (a link to the next)
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL 7 and later
    "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/ssl/cert.pem",                                  // Alpine (a link), LibreSSL-based systems
    "/etc/ca-certificates/extracted/tls-ca-bundle.pem",   // Arch (behind its /etc/ssl link)
};

// Directories of certificates named by their subject hash, in the order they are looked for.
inline constexpr std::array<std::string_view, 3> kCaDirectories = {
    "/etc/ssl/certs",      // Debian, Ubuntu, openSUSE, Arch, Alpine
    "/etc/pki/tls/certs",  // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/openssl",
};

// The variables read, in the order they are read.
inline constexpr std::string_view kCertFileVariable = "SSL_CERT_FILE";
inline constexpr std::string_view kCertDirVariable = "SSL_CERT_DIR";
inline constexpr std::string_view kCurlBundleVariable = "CURL_CA_BUNDLE";

// What the lookup asks of the system; tests give it a made-up one.
struct CaSystem {
  // A variable's value; nothing when it is unset. An empty value counts as unset.
  std::function<std::optional<std::string>(std::string_view)> variable;
  // A regular file (links followed) that can be read.
  std::function<bool(const std::string&)> is_readable_file;
  std::function<bool(const std::string&)> is_directory;
};

// The process's environment and file system.
CaSystem this_system();

struct CaCertificates {
  std::optional<std::string> bundle_file;  // libcurl's CAINFO
  std::optional<std::string> directory;    // libcurl's CAPATH (OpenSSL takes a ':'-separated list)
  bool operator==(const CaCertificates&) const = default;

  // "/etc/ssl/certs/ca-certificates.crt and /etc/ssl/certs": what verified, for error messages.
  std::string describe() const;
};

// At least one of a bundle file and a directory. Fails when a variable names nothing usable
// (naming the variable and its value: a mistyped path must not quietly trust the system's
// certificates instead), and when nothing is found at all (naming every variable and path tried).
Result<CaCertificates> find_ca_certificates(const CaSystem& system);

}  // namespace zorv::providers
