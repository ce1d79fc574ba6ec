#include "providers/transport.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#include "providers/text.hpp"

namespace zorv::providers {

namespace {

struct Phrase {
  long status;
  std::string_view text;
};

constexpr Phrase kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

constexpr auto kMaxBackoff = std::chrono::milliseconds(10'000);
constexpr std::uint64_t kBaseBackoffMs = 250;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string_view reason_phrase(long status) {
  for (const Phrase& phrase : kPhrases) {
    if (phrase.status == status) return phrase.text;
  }
  return {};
}

std::string status_text(long status) {
  const std::string_view phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

bool is_retriable_status(long status) { return status == 429 || (status >= 500 && status <= 599); }

std::chrono::milliseconds backoff_delay(std::uint32_t attempt) {
  const std::uint32_t shift = attempt == 0 ? 0 : attempt - 1;
  const std::uint64_t factor =
      shift >= 32 ? std::numeric_limits<std::uint32_t>::max() : (std::uint64_t{1} << shift);
  // Both operands fit in 32 bits, so the product cannot overflow 64; the cap does the rest.
  const std::uint64_t ms = std::min<std::uint64_t>(kBaseBackoffMs * factor, kMaxBackoff.count());
  return std::chrono::milliseconds(ms);
}

// ---------------------------------------------------------------------------------------------
// libcurl

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mutex;
  std::vector<CURLM*> idle;  // transfer sessions not in use, each with its connection cache
};

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(data).lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(data).unlock();
}

// Connections a session keeps open when idle. One is what a sequence of calls needs; a second
// spares a reconnect when the server opened a new connection for a retry.
constexpr long kSessionConnections = 2;

// A borrowed transfer session: taken from the idle pool (or made), given back when done.
class Lease {
 public:
  Lease(std::mutex& mutex, std::vector<CURLM*>& idle) : mutex_(mutex), idle_(idle) {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        multi_ = idle_.back();
        idle_.pop_back();
        return;
      }
    }
    multi_ = curl_multi_init();
    if (multi_) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kSessionConnections);
  }
  ~Lease() {
    if (!multi_) return;
    std::lock_guard lock(mutex_);
    idle_.push_back(multi_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  CURLM* get() const { return multi_; }

 private:
  std::mutex& mutex_;
  std::vector<CURLM*>& idle_;
  CURLM* multi_ = nullptr;
};

struct Transfer {
  CURL* easy = nullptr;
  const BodySink* on_body = nullptr;
  std::stop_token stop;
  HttpOutcome* outcome = nullptr;
  bool status_known = false;
  bool success = false;
  std::exception_ptr failure;  // thrown by the body sink; rethrown once libcurl is out of the way
};

bool is_success(long status) { return status >= 200 && status <= 299; }

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // Any other count than `bytes` makes libcurl end the transfer with a write error.
  if (transfer.stop.stop_requested()) return 0;
  if (!transfer.status_known) {
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    transfer.outcome->status = status;
    transfer.success = is_success(status);
    transfer.status_known = true;
  }
  if (!transfer.success) {
    transfer.outcome->error_body.append(data, bytes);
    return bytes;
  }
  try {
    (*transfer.on_body)(std::string_view(data, bytes));
  } catch (...) {
    transfer.failure = std::current_exception();
    return 0;
  }
  return transfer.stop.stop_requested() ? 0 : bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

HttpClient::HttpClient() : shared_(std::make_unique<Shared>()) {
  init_curl_once();
  shared_->share = curl_share_init();
  if (shared_->share) {
    // Connections are not put in the share: libcurl does not support a shared connection cache
    // used from concurrent threads. The pool of sessions gives each call its own instead.
    curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, lock_share);
    curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
    curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, &shared_->locks);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

HttpClient::~HttpClient() {
  for (CURLM* multi : shared_->idle) curl_multi_cleanup(multi);
  if (shared_->share) curl_share_cleanup(shared_->share);
}

HttpOutcome HttpClient::post(const HttpRequest& request, const BodySink& on_body, std::stop_token stop) {
  HttpOutcome outcome;
  if (stop.stop_requested()) {
    outcome.aborted = true;
    return outcome;
  }
  Lease lease(shared_->pool_mutex, shared_->idle);
  // Declared before the transfer handle, so they outlive it.
  std::array<char, CURL_ERROR_SIZE> error_text{};
  Transfer transfer;
  transfer.on_body = &on_body;
  transfer.stop = stop;
  transfer.outcome = &outcome;
  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* list = curl_slist_append(headers.get(), line.c_str());
    if (list) {
      (void)headers.release();
      headers.reset(list);
    }
  };
  for (const std::string& header : request.headers) add_header(header);
  add_header("Expect:");  // send the body at once, without waiting for "100 Continue"

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!lease.get() || !easy) {
    outcome.transport_error = "could not create an HTTP transfer";
    return outcome;
  }
  CURL* handle = easy.get();
  transfer.easy = handle;
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "zorv_docs");
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text.data());
  if (shared_->share) curl_easy_setopt(handle, CURLOPT_SHARE, shared_->share);

  CURLM* multi = lease.get();
  CURLcode result = CURLE_OK;
  std::optional<std::string> driver_error;
  if (const CURLMcode added = curl_multi_add_handle(multi, handle); added != CURLM_OK) {
    outcome.transport_error = curl_multi_strerror(added);
    return outcome;
  }
  {
    // Raising the stop wakes the wait below at once, even while the server sends nothing.
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    bool done = false;
    while (!done && !stop.stop_requested()) {
      int running = 0;
      CURLMcode code = curl_multi_perform(multi, &running);
      if (code == CURLM_OK) {
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
          if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
            result = message->data.result;
            done = true;
          }
        }
        if (done) break;
        code = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      }
      if (code != CURLM_OK) {
        driver_error = curl_multi_strerror(code);
        break;
      }
    }
  }
  curl_multi_remove_handle(multi, handle);

  if (transfer.failure) std::rethrow_exception(transfer.failure);
  if (stop.stop_requested()) {
    outcome.aborted = true;
    return outcome;
  }
  if (!transfer.status_known) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &outcome.status);
  if (driver_error) {
    outcome.transport_error = std::move(driver_error);
  } else if (result != CURLE_OK) {
    outcome.transport_error = error_text[0] != '\0' ? std::string(error_text.data()) : curl_easy_strerror(result);
  }
  return outcome;
}

Result<void> send_with_retry(HttpClient& client, const HttpRequest& request, std::uint32_t max_attempts,
                             const Sleep& sleep, const BodySink& on_body, std::stop_token stop) {
  const std::uint32_t attempts = std::max<std::uint32_t>(max_attempts, 1);
  for (std::uint32_t attempt = 1;; ++attempt) {
    HttpOutcome outcome = client.post(request, on_body, stop);
    if (outcome.aborted) return fail("model call aborted");

    if (is_success(outcome.status)) {
      // Accepted: whatever fails now is the stream's failure, and is not retried.
      if (outcome.transport_error) {
        return std::unexpected(Error(std::move(*outcome.transport_error)).context("error while streaming response"));
      }
      return {};
    }

    std::optional<Error> error;
    if (outcome.status == 0) {
      error = Error(outcome.transport_error.value_or("no response")).context("failed to send request to OpenAI");
    } else {
      // A body whose reading failed counts as empty.
      const std::string body = outcome.transport_error ? std::string() : decode_utf8_lossy(outcome.error_body);
      error = Error(fmt::format("OpenAI returned {}: {}", status_text(outcome.status), body));
      if (!is_retriable_status(outcome.status)) return std::unexpected(std::move(*error));
    }
    if (attempt >= attempts) {
      return std::unexpected(std::move(*error).context(fmt::format("giving up after {} attempt(s)", attempt)));
    }
    if (!sleep(backoff_delay(attempt), stop) || stop.stop_requested()) return fail("model call aborted");
  }
}

}  // namespace zorv::providers
