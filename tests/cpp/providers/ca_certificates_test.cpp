// Where HTTPS calls find their CA certificates: the environment's settings first, then the places
// the common distributions keep them, and errors that say what was looked for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "providers/ca_certificates.hpp"
#include "providers/transport.hpp"

namespace zorv::providers {
namespace {

// A made-up system: its variables, and the files and directories that exist on it.
struct FakeSystem {
  std::map<std::string, std::string, std::less<>> variables;
  // Regular files and directories are kept in separate sets, so a path listed only under
  // `directories` does not count as a file; the `BundlePathsThatAreDirectories` case depends on
  // this.
  std::set<std::string> files;
  std::set<std::string> directories;

  // The three lambdas capture `this`, so the returned `CaSystem` is only usable while this
  // `FakeSystem` lives. Each test keeps it alive through `GetParam()` for the whole call. The
  // lambdas answer variable lookups, file existence and directory existence, in that order.
  CaSystem probe() const {
    return CaSystem{
        [this](std::string_view name) -> std::optional<std::string> {
          const auto found = variables.find(name);
          // An absent variable yields `nullopt`, but a variable set to "" is returned as an empty
          // string. `EmptyVariablesAreUnset` shows that `find_ca_certificates` treats the two
          // alike.
          if (found == variables.end()) return std::nullopt;
          return found->second;
        },
        [this](const std::string& path) { return files.contains(path); },
        [this](const std::string& path) { return directories.contains(path); },
    };
  }
};

// A case that must succeed. `bundle_file` and `directory` are the exact results expected, and
// `nullopt` means that part must be absent.
struct Found {
  // This becomes the test's name through the generator lambda of the instantiation, so it must be
  // a unique identifier made of letters, digits and underscores.
  const char* name;
  FakeSystem system;
  std::optional<std::string> bundle_file;
  std::optional<std::string> directory;
};

class FindCaCertificates : public testing::TestWithParam<Found> {};

TEST_P(FindCaCertificates, TakesTheSettingsThenTheFirstPlaceThatExists) {
  const Found& c = GetParam();
  const auto found = find_ca_certificates(c.system.probe());
  // gtest evaluates the streamed message only when the assertion fails, so `error()` is called
  // only when `found` holds no value.
  ASSERT_TRUE(found.has_value()) << found.error().describe();
  // Comparing optionals checks presence as well as the path, so an unexpected extra directory
  // fails the case.
  EXPECT_EQ(found->bundle_file, c.bundle_file);
  EXPECT_EQ(found->directory, c.directory);
}

const std::string kDebianFile = "/etc/ssl/certs/ca-certificates.crt";
const std::string kFedoraFile = "/etc/pki/tls/certs/ca-bundle.crt";
const std::string kFedoraTrustFile = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
const std::string kSuseFile = "/etc/ssl/ca-bundle.pem";
const std::string kAlpineFile = "/etc/ssl/cert.pem";
const std::string kArchFile = "/etc/ca-certificates/extracted/tls-ca-bundle.pem";
const std::string kSslDir = "/etc/ssl/certs";
const std::string kPkiDir = "/etc/pki/tls/certs";

// The cases follow the search order in `kNothingFound`. For example, Fedora's `ca-bundle.crt`
// comes before `tls-ca-bundle.pem`, so it wins when both exist, and Debian's file wins in
// `SeveralBundles`. The bundle file and the directory are chosen independently. `SSL_CERT_DIR` is
// returned verbatim, even as the list "/gone:/my/certs", when at least one listed directory
// exists. `SSL_CERT_FILE` is checked before `CURL_CA_BUNDLE`.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FindCaCertificates,
    testing::Values(
        Found{"Debian", {{}, {kDebianFile}, {kSslDir}}, kDebianFile, kSslDir},
        Found{"Fedora", {{}, {kFedoraFile, kFedoraTrustFile}, {kPkiDir}}, kFedoraFile, kPkiDir},
        Found{"FedoraWithoutTheCompatibilityLink", {{}, {kFedoraTrustFile}, {kPkiDir}}, kFedoraTrustFile, kPkiDir},
        Found{"OpenSuse", {{}, {kSuseFile}, {kSslDir}}, kSuseFile, kSslDir},
        Found{"Alpine", {{}, {kAlpineFile}, {kSslDir}}, kAlpineFile, kSslDir},
        Found{"ArchBehindItsLink", {{}, {kArchFile}, {}}, kArchFile, std::nullopt},
        // Debian's bundle wins over the others a system may also have.
        Found{"SeveralBundles",
              {{}, {kAlpineFile, kSuseFile, kFedoraFile, kDebianFile}, {kPkiDir, kSslDir}},
              kDebianFile,
              kSslDir},
        Found{"OnlyADirectory", {{}, {}, {kPkiDir}}, std::nullopt, kPkiDir},
        // Each variable replaces its own default only.
        Found{"CertFile",
              {{{"SSL_CERT_FILE", "/my/ca.pem"}}, {"/my/ca.pem", kDebianFile}, {kSslDir}},
              "/my/ca.pem",
              kSslDir},
        Found{"CertDir",
              {{{"SSL_CERT_DIR", "/my/certs"}}, {kDebianFile}, {"/my/certs", kSslDir}},
              kDebianFile,
              "/my/certs"},
        Found{
            "CertDirList", {{{"SSL_CERT_DIR", "/gone:/my/certs"}}, {}, {"/my/certs"}}, std::nullopt, "/gone:/my/certs"},
        Found{"CurlBundle",
              {{{"CURL_CA_BUNDLE", "/my/bundle.crt"}}, {"/my/bundle.crt", kDebianFile}, {}},
              "/my/bundle.crt",
              std::nullopt},
        Found{"CertFileBeforeCurlBundle",
              {{{"SSL_CERT_FILE", "/my/ca.pem"}, {"CURL_CA_BUNDLE", "/my/bundle.crt"}},
               {"/my/ca.pem", "/my/bundle.crt"},
               {}},
              "/my/ca.pem",
              std::nullopt},
        Found{"EmptyVariablesAreUnset",
              {{{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}, {"CURL_CA_BUNDLE", ""}}, {kFedoraFile}, {}},
              kFedoraFile,
              std::nullopt}),
    [](const testing::TestParamInfo<Found>& info) { return std::string(info.param.name); });

// A case that must fail. `message` is compared with `describe()` exactly.
struct Refused {
  const char* name;
  FakeSystem system;
  std::string message;
};

class FindCaCertificatesFails : public testing::TestWithParam<Refused> {};

TEST_P(FindCaCertificatesFails, SayingWhatItLookedFor) {
  const Refused& c = GetParam();
  const auto found = find_ca_certificates(c.system.probe());
  // Only after this assertion is `error()` on the next line valid to call.
  ASSERT_FALSE(found.has_value()) << c.name;
  EXPECT_EQ(found.error().describe(), c.message);
}

// The message names all three variables, then every default path in search order: seven bundle
// files followed by three directories. Any system where none of them exists gets this same text.
const std::string kNothingFound =
    "no CA certificates to verify the endpoint with: SSL_CERT_FILE, SSL_CERT_DIR and CURL_CA_BUNDLE are unset, "
    "and none of these exists: /etc/ssl/certs/ca-certificates.crt, /etc/pki/tls/certs/ca-bundle.crt, "
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, /etc/ssl/ca-bundle.pem, /etc/pki/tls/cacert.pem, "
    "/etc/ssl/cert.pem, /etc/ca-certificates/extracted/tls-ca-bundle.pem, /etc/ssl/certs, /etc/pki/tls/certs, "
    "/etc/pki/ca-trust/extracted/openssl (set SSL_CERT_FILE to a file of PEM CA certificates)";

// A variable that is set but names nothing fails even when a default such as Debian's file exists.
// The message quotes only that variable and its value. For `SSL_CERT_DIR` this happens only when
// no listed directory exists, for example both "/a" and "/b" here.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindCaCertificatesFails,
    testing::Values(Refused{"NothingAnywhere", {}, kNothingFound},
                    // A directory where a bundle file is expected is no bundle.
                    Refused{"BundlePathsThatAreDirectories", {{}, {}, {kDebianFile, kAlpineFile}}, kNothingFound},
                    // A mistyped setting fails rather than quietly trusting the system's certificates.
                    Refused{"CertFileMissing",
                            {{{"SSL_CERT_FILE", "/my/ca.pem"}}, {kDebianFile}, {kSslDir}},
                            R"(SSL_CERT_FILE="/my/ca.pem" names no readable file of CA certificates)"},
                    Refused{"CurlBundleMissing",
                            {{{"CURL_CA_BUNDLE", "/my/bundle.crt"}}, {kDebianFile}, {}},
                            R"(CURL_CA_BUNDLE="/my/bundle.crt" names no readable file of CA certificates)"},
                    Refused{"CertDirMissing",
                            {{{"SSL_CERT_DIR", "/a:/b"}}, {kDebianFile}, {kSslDir}},
                            R"(SSL_CERT_DIR="/a:/b" names no directory of CA certificates)"}),
    [](const testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

// With both parts present they are joined with " and "; otherwise the one present part is returned
// alone.
TEST(CaCertificates, DescribesWhatVerified) {
  EXPECT_EQ((CaCertificates{"/a.pem", "/certs"}.describe()), "/a.pem and /certs");
  EXPECT_EQ((CaCertificates{"/a.pem", std::nullopt}.describe()), "/a.pem");
  EXPECT_EQ((CaCertificates{std::nullopt, "/certs"}.describe()), "/certs");
}

// Sets a variable of the process for one test.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // The old value is copied into a `std::string` because `setenv` may invalidate the pointer
    // returned by `getenv`.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  // Restores the earlier value, or unsets the variable if it did not exist before, so later tests
  // see the environment unchanged.
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Copying is deleted so that exactly one destructor restores the variable.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive this object; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Without CA certificates an HTTPS call sends nothing and is not retried: another attempt would
// find none either. A plain HTTP call needs none.
TEST(HttpsWithoutCaCertificates, FailsAtOnceNamingTheSetting) {
  // Unlike the cases above, the client reads the process environment, as the expected
  // `setup_error` text shows.
  const ScopedVariable file("SSL_CERT_FILE", "/nonexistent/ca.pem");
  HttpClient client;
  const HttpRequest request{"https://127.0.0.1:9/v1/chat/completions", {}, "{}", {}};
  const HttpOutcome outcome = client.post(request, [](std::string_view) {}, {});
  // A `setup_error` with status 0 means the call failed before any response arrived.
  ASSERT_TRUE(outcome.setup_error.has_value());
  EXPECT_EQ(*outcome.setup_error, R"(SSL_CERT_FILE="/nonexistent/ca.pem" names no readable file of CA certificates)");
  EXPECT_EQ(outcome.status, 0);

  // The sleep callback always returns true, so any retry would increment `sleeps`. Expecting 0
  // shows that `send_with_retry` stopped after the setup error despite being allowed 4 attempts.
  int sleeps = 0;
  const auto sent = send_with_retry(
      client, request, 4, [&](std::chrono::milliseconds, std::stop_token) { return ++sleeps > 0; },
      [](std::string_view) {}, {});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sleeps, 0);
  // `send_with_retry` prefixes "failed to send request to OpenAI: " to the setup error text.
  EXPECT_EQ(sent.error().describe(),
            R"(failed to send request to OpenAI: SSL_CERT_FILE="/nonexistent/ca.pem" names no readable file of CA )"
            "certificates");

  // `SSL_CERT_FILE` is still set here, yet plain HTTP reports no setup error; only the connection
  // itself fails.
  const HttpOutcome plain =
      client.post({"http://127.0.0.1:9/v1/chat/completions", {}, "{}", {}}, [](std::string_view) {}, {});
  EXPECT_FALSE(plain.setup_error.has_value());
  EXPECT_TRUE(plain.transport_error.has_value());  // nothing listens on port 9
}

}  // namespace
}  // namespace zorv::providers
