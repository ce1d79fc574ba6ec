#include "providers/transport.hpp"

#include <curl/curl.h>
#include <pthread.h>
#include <unistd.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text.hpp"
#include "providers/ca_certificates.hpp"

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

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
  value = trim_ascii_space(value);
  if (value.empty()) return std::nullopt;
  if (std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t seconds = 0;
    // Too many digits to count is still a wait far above the longest one honoured.
    if (std::from_chars(value.data(), value.data() + value.size(), seconds).ec != std::errc{}) {
      return std::chrono::seconds::max();
    }
    return std::chrono::seconds(seconds);
  }
  const std::string text(value);
  const std::time_t date = curl_getdate(text.c_str(), nullptr);
  if (date == -1) return std::nullopt;
  const auto at = std::chrono::system_clock::from_time_t(date);
  if (at <= now) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(at - now);
}

std::string seconds_text(std::chrono::milliseconds duration) {
  return fmt::format("{:g} s", static_cast<double>(duration.count()) / 1000.0);
}

std::chrono::milliseconds backoff_delay(std::uint32_t attempt) {
  const std::uint32_t shift = attempt == 0 ? 0 : attempt - 1;
  const std::uint64_t factor = shift >= 32 ? std::numeric_limits<std::uint32_t>::max() : (std::uint64_t{1} << shift);
  // Both operands fit in 32 bits, so the product cannot overflow 64; the cap does the rest.
  const std::uint64_t ms = std::min<std::uint64_t>(kBaseBackoffMs * factor, kMaxBackoff.count());
  return std::chrono::milliseconds(ms);
}

// ---------------------------------------------------------------------------------------------
// libcurl

using SteadyClock = std::chrono::steady_clock;

// The client's state. Idle sessions are kept oldest first; a call takes the newest (its connection
// is the likeliest to be alive), and the sweep closes from the front.
struct HttpClient::Shared {
  struct IdleSession {
    CURLM* multi = nullptr;
    SteadyClock::time_point since;
  };

  PoolLimits limits;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  mutable std::mutex pool_mutex;
  std::condition_variable pool_changed;
  std::deque<IdleSession> idle;
  bool closing = false;         // the client is being destroyed: the reaper ends
  bool reaper_running = false;  // the reaper thread runs (it ends once nothing is idle)
  std::thread reaper;

  // Sessions idle for the whole timeout, taken out of the pool to be closed without the lock.
  std::vector<CURLM*> take_expired(SteadyClock::time_point now) {
    std::vector<CURLM*> expired;
    while (!idle.empty() && now - idle.front().since >= limits.idle_timeout) {
      expired.push_back(idle.front().multi);
      idle.pop_front();
    }
    return expired;
  }

  // Closes idle connections as they expire, for as long as any is idle. Started by `give_back`.
  void reap() {
    std::unique_lock lock(pool_mutex);
    while (!closing && !idle.empty()) {
      const auto deadline = idle.front().since + limits.idle_timeout;
      if (SteadyClock::now() < deadline) {
        pool_changed.wait_until(lock, deadline);
        continue;
      }
      std::vector<CURLM*> expired = take_expired(SteadyClock::now());
      lock.unlock();
      close_sessions(expired);
      lock.lock();
    }
    reaper_running = false;
  }

  // Starts the reaper unless it runs; called with the pool lock held and something idle. The
  // thread of an earlier reaper has already given up the lock for good, so joining it is quick.
  void ensure_reaper() {
    if (reaper_running || closing) return;
    if (reaper.joinable()) reaper.join();
    try {
      reaper = std::thread([this] { reap(); });
      reaper_running = true;
    } catch (const std::system_error&) {
      // No thread to spare: idle connections are then closed by the next call's sweep instead.
    }
  }

  // A session for one call: the newest idle one, or a new one.
  CURLM* take() {
    std::vector<CURLM*> expired;
    CURLM* multi = nullptr;
    {
      std::lock_guard lock(pool_mutex);
      expired = take_expired(SteadyClock::now());
      if (!idle.empty()) {
        multi = idle.back().multi;
        idle.pop_back();
      }
    }
    close_sessions(expired);
    if (multi) return multi;
    multi = curl_multi_init();
    // One connection a session: the bound on idle sessions is then the bound on idle connections.
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
    return multi;
  }

  // Back into the pool; past the bound, the session idle the longest is closed instead.
  void give_back(CURLM* multi) {
    std::vector<CURLM*> closed;
    {
      std::lock_guard lock(pool_mutex);
      if (closing || limits.max_idle == 0) {
        closed.push_back(multi);
      } else {
        if (idle.size() >= limits.max_idle) {
          closed.push_back(idle.front().multi);
          idle.pop_front();
        }
        idle.push_back({multi, SteadyClock::now()});
        ensure_reaper();
      }
    }
    close_sessions(closed);
  }

  static void close_sessions(const std::vector<CURLM*>& sessions) {
    for (CURLM* multi : sessions) curl_multi_cleanup(multi);
  }

  // A borrowed transfer session, given back to the pool when done.
  class Lease {
   public:
    explicit Lease(Shared& pool) : pool_(pool), multi_(pool.take()) {}
    ~Lease() {
      if (multi_) pool_.give_back(multi_);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    CURLM* get() const { return multi_; }

   private:
    Shared& pool_;
    CURLM* multi_ = nullptr;
  };
};

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(data).lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(data).unlock();
}

struct Transfer {
  CURL* easy = nullptr;
  const BodySink* on_body = nullptr;
  std::stop_token stop;
  HttpOutcome* outcome = nullptr;
  bool status_known = false;
  bool success = false;
  std::exception_ptr failure;  // thrown by the body sink; rethrown once libcurl is out of the way
  // The stall clock runs once the connection is up (the connect timeout covers the time before)
  // and restarts with every byte that moves either way.
  bool connected = false;
  const StallClock* clock = nullptr;  // empty or unset: the steady clock
  SteadyClock::time_point last_activity;
  curl_off_t uploaded = 0;

  SteadyClock::time_point now() const { return clock && *clock ? (*clock)() : SteadyClock::now(); }
  void touch() { last_activity = now(); }
  bool stalled(std::chrono::milliseconds stall) const { return connected && now() - last_activity >= stall; }
};

bool is_success(long status) { return status >= 200 && status <= 299; }

// The connection is up (new or reused) and the request is about to go out.
int on_prereq(void* user, char*, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.connected = true;
  transfer.touch();
  return CURL_PREREQFUNC_OK;
}

bool names_header(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  return std::ranges::equal(line.substr(0, name.size()), name,
                            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// Header lines count as activity; Retry-After is kept for the retry loop. A status line starts a
// new response (after an interim one), whose headers replace what came before.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  transfer.touch();
  const std::string_view line(data, bytes);
  constexpr std::string_view kRetryAfter = "retry-after";
  if (line.starts_with("HTTP/")) {
    transfer.outcome->retry_after.reset();
  } else if (names_header(line, kRetryAfter)) {
    transfer.outcome->retry_after = std::string(trim_ascii_space(line.substr(kRetryAfter.size() + 1)));
  }
  return bytes;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // Any other count than `bytes` makes libcurl end the transfer with a write error.
  if (transfer.stop.stop_requested()) return 0;
  transfer.touch();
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
  transfer.outcome->body_started = true;
  try {
    (*transfer.on_body)(std::string_view(data, bytes));
  } catch (...) {
    transfer.failure = std::current_exception();
    return 0;
  }
  return transfer.stop.stop_requested() ? 0 : bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto& transfer = *static_cast<Transfer*>(user);
  // A large request body going out slowly is not a stall.
  if (uploaded != transfer.uploaded) {
    transfer.uploaded = uploaded;
    transfer.touch();
  }
  return transfer.stop.stop_requested() ? 1 : 0;
}

// How long the driver may sleep in libcurl's poll: at most a second, and no longer than the stall
// clock has left, so that a stall is noticed on time.
int poll_wait_ms(const Transfer& transfer, std::chrono::milliseconds stall) {
  constexpr std::chrono::milliseconds kMaxWait{1000};
  if (!transfer.connected) return static_cast<int>(kMaxWait.count());
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(stall - (transfer.now() - transfer.last_activity));
  return static_cast<int>(std::clamp(left, std::chrono::milliseconds(1), kMaxWait).count());
}

std::string stall_message(std::chrono::milliseconds stall) {
  return fmt::format("stall timeout: nothing received from the endpoint for {}", seconds_text(stall));
}

std::string connect_message(std::chrono::milliseconds connect) {
  return fmt::format("connect timeout: no connection to the endpoint within {}", seconds_text(connect));
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

HttpClient::HttpClient(PoolLimits limits) : shared_(std::make_unique<Shared>()) {
  init_curl_once();
  shared_->limits = limits;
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
  std::vector<CURLM*> sessions;
  {
    std::lock_guard lock(shared_->pool_mutex);
    shared_->closing = true;
    for (const auto& session : shared_->idle) sessions.push_back(session.multi);
    shared_->idle.clear();
  }
  shared_->pool_changed.notify_all();
  if (shared_->reaper.joinable()) shared_->reaper.join();
  Shared::close_sessions(sessions);
  if (shared_->share) curl_share_cleanup(shared_->share);
}

std::size_t HttpClient::idle_connections() const {
  std::lock_guard lock(shared_->pool_mutex);
  return shared_->idle.size();
}

std::string endpoint_origin(std::string_view url) {
  init_curl_once();
  const std::string text(url);
  CURLU* parsed = curl_url();
  if (!parsed) return text;
  std::string origin = text;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    origin = fmt::format("{}://{}:{}", scheme, host, port);
    std::ranges::transform(origin, origin.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(parsed);
  return origin;
}

namespace {

// The process's clients, one per endpoint origin. A child made by fork must not use its parent's
// connections (both processes would write to the same sockets), nor close them (a TLS close
// would reach the parent's peer): it leaves the inherited clients untouched and makes its own.
class EndpointClients {
 public:
  EndpointClients() : owner_(::getpid()) {
    // The lock is held across fork, so that a child never inherits it taken by another thread.
    the_clients = this;
    ::pthread_atfork([] { the_clients->mutex_.lock(); }, [] { the_clients->mutex_.unlock(); },
                     [] { the_clients->mutex_.unlock(); });
  }
  ~EndpointClients() {
    if (::getpid() != owner_) abandon();
  }
  EndpointClients(const EndpointClients&) = delete;
  EndpointClients& operator=(const EndpointClients&) = delete;

  static EndpointClients& instance() {
    // libcurl (and the TLS library, which registers its own clean-up at exit) is set up first, so
    // that the clients are closed at exit before the TLS library is cleaned up.
    init_curl_once();
    static EndpointClients clients;
    return clients;
  }

  std::shared_ptr<HttpClient> for_origin(const std::string& origin) {
    std::lock_guard lock(mutex_);
    if (::getpid() != owner_) {
      abandon();
      owner_ = ::getpid();
    }
    auto& client = clients_[origin];
    if (!client) client = std::make_shared<HttpClient>();
    return client;
  }

 private:
  // Keeps the inherited clients alive and unused for the rest of the process's life: their
  // reaper threads do not exist here, and their connections are the parent's.
  void abandon() {
    new std::map<std::string, std::shared_ptr<HttpClient>>(std::move(clients_));
    clients_.clear();
  }

  static inline EndpointClients* the_clients = nullptr;
  std::mutex mutex_;
  pid_t owner_;
  std::map<std::string, std::shared_ptr<HttpClient>> clients_;
};

}  // namespace

std::shared_ptr<HttpClient> HttpClient::for_endpoint(std::string_view url) {
  return EndpointClients::instance().for_origin(endpoint_origin(url));
}

namespace {

void set_options(CURL* handle, const HttpRequest& request, curl_slist* headers, Transfer& transfer, char* error_text) {
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "zorv_docs");
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeouts.connect.count()));
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
}

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https:";
  return url.size() >= kScheme.size() && std::ranges::equal(url.substr(0, kScheme.size()), kScheme, [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// The CA certificates found replace the paths compiled into libcurl, which may name nothing here.
void set_ca_options(CURL* handle, const CaCertificates& certificates) {
  curl_easy_setopt(handle, CURLOPT_CAINFO, certificates.bundle_file ? certificates.bundle_file->c_str() : nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, certificates.directory ? certificates.directory->c_str() : nullptr);
}

// How driving one transfer ended, short of its own result.
struct Driven {
  CURLcode result = CURLE_OK;
  std::optional<std::string> driver_error;
  bool stalled = false;
};

// Runs the transfer until it finishes, stalls or is stopped.
Driven drive(CURLM* multi, CURL* handle, Transfer& transfer, std::chrono::milliseconds stall, std::stop_token stop) {
  Driven driven;
  // Raising the stop wakes the wait below at once, even while the server sends nothing.
  std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
  while (!stop.stop_requested()) {
    int running = 0;
    CURLMcode code = curl_multi_perform(multi, &running);
    if (code == CURLM_OK) {
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
          driven.result = message->data.result;
          return driven;
        }
      }
      if (transfer.stalled(stall)) {
        driven.stalled = true;
        return driven;
      }
      code = curl_multi_poll(multi, nullptr, 0, poll_wait_ms(transfer, stall), nullptr);
    }
    if (code != CURLM_OK) {
      driven.driver_error = curl_multi_strerror(code);
      return driven;
    }
  }
  return driven;
}

// The transport error of a transfer that did not end well, or nothing. libcurl reports only the
// connect timeout as "timed out": the stall timeout is ours. A certificate that did not verify is
// reported with the CA certificates it was checked against.
std::optional<std::string> transport_error(Driven driven, const HttpRequest& request, const char* error_text,
                                           const std::optional<CaCertificates>& certificates) {
  if (driven.stalled) return stall_message(request.timeouts.stall);
  if (driven.driver_error) return std::move(driven.driver_error);
  if (driven.result == CURLE_OPERATION_TIMEDOUT) return connect_message(request.timeouts.connect);
  if (driven.result == CURLE_OK) return std::nullopt;
  std::string message = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(driven.result);
  if (driven.result == CURLE_PEER_FAILED_VERIFICATION && certificates) {
    message += fmt::format(" (verified against the CA certificates of {})", certificates->describe());
  }
  return message;
}

}  // namespace

HttpOutcome HttpClient::post(const HttpRequest& request, const BodySink& on_body, std::stop_token stop) {
  HttpOutcome outcome;
  if (stop.stop_requested()) {
    outcome.aborted = true;
    return outcome;
  }
  Shared::Lease lease(*shared_);
  // Declared before the transfer handle, so they outlive it.
  std::array<char, CURL_ERROR_SIZE> error_text{};
  Transfer transfer;
  transfer.on_body = &on_body;
  transfer.stop = stop;
  transfer.outcome = &outcome;
  transfer.clock = &request.timeouts.clock;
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
  set_options(handle, request, headers.get(), transfer, error_text.data());
  std::optional<CaCertificates> certificates;
  if (is_https(request.url)) {
    auto found = find_ca_certificates(this_system());
    if (!found) {
      outcome.setup_error = found.error().describe();
      return outcome;
    }
    certificates = std::move(*found);
    set_ca_options(handle, *certificates);
  }
  if (shared_->share) curl_easy_setopt(handle, CURLOPT_SHARE, shared_->share);

  CURLM* multi = lease.get();
  if (const CURLMcode added = curl_multi_add_handle(multi, handle); added != CURLM_OK) {
    outcome.transport_error = curl_multi_strerror(added);
    return outcome;
  }
  Driven driven = drive(multi, handle, transfer, request.timeouts.stall, stop);
  curl_multi_remove_handle(multi, handle);

  if (transfer.failure) std::rethrow_exception(transfer.failure);
  if (stop.stop_requested()) {
    outcome.aborted = true;
    return outcome;
  }
  if (!transfer.status_known) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &outcome.status);
  outcome.transport_error = transport_error(std::move(driven), request, error_text.data(), certificates);
  return outcome;
}

namespace {

// Why an attempt failed, and whether another attempt may follow.
struct AttemptFailure {
  Error error;
  bool retriable = false;
  std::optional<std::string> retry_after;
};

// Nothing when the attempt was accepted and its body read to the end.
std::optional<AttemptFailure> judge(HttpOutcome outcome) {
  if (outcome.setup_error) {
    return AttemptFailure{
        Error(std::move(*outcome.setup_error)).context("failed to send request to OpenAI"), false, {}};
  }
  if (is_success(outcome.status)) {
    if (!outcome.transport_error) return std::nullopt;
    // Streamed output cannot be taken back, so only a body that never started is tried again.
    Error error(std::move(*outcome.transport_error));
    if (outcome.body_started)
      return AttemptFailure{std::move(error).context("error while streaming response"), false, {}};
    return AttemptFailure{std::move(error).context("OpenAI accepted the request, then sent nothing"), true, {}};
  }
  if (outcome.status == 0) {
    Error error(outcome.transport_error.value_or("no response"));
    return AttemptFailure{std::move(error).context("failed to send request to OpenAI"), true, {}};
  }
  // A body whose reading failed counts as empty.
  const std::string body = outcome.transport_error ? std::string() : decode_lossy(outcome.error_body);
  Error error(fmt::format("OpenAI returned {}: {}", status_text(outcome.status), body));
  return AttemptFailure{std::move(error), is_retriable_status(outcome.status), std::move(outcome.retry_after)};
}

// The wait before the next attempt: the back-off, or the server's Retry-After when that is longer.
// A server that asks for more than `kMaxRetryAfter` is not waited for: the call fails, naming the
// wait it asked for.
Result<std::chrono::milliseconds> wait_before_retry(std::uint32_t attempt, const AttemptFailure& failure) {
  const std::chrono::milliseconds backoff = backoff_delay(attempt);
  if (!failure.retry_after) return backoff;
  const auto asked = parse_retry_after(*failure.retry_after, std::chrono::system_clock::now());
  if (!asked) return backoff;
  if (*asked > kMaxRetryAfter) {
    return std::unexpected(failure.error.context(
        fmt::format("OpenAI asked to wait {} s before a retry (Retry-After), longer than the {} s a call waits",
                    asked->count(), kMaxRetryAfter.count())));
  }
  return std::max(backoff, std::chrono::duration_cast<std::chrono::milliseconds>(*asked));
}

}  // namespace

Result<void> send_with_retry(HttpClient& client, const HttpRequest& request, std::uint32_t max_attempts,
                             const Sleep& sleep, const BodySink& on_body, std::stop_token stop,
                             const BodyCheck& check) {
  const std::uint32_t attempts = std::max<std::uint32_t>(max_attempts, 1);
  for (std::uint32_t attempt = 1;; ++attempt) {
    HttpOutcome outcome = client.post(request, on_body, stop);
    if (outcome.aborted) return fail("model call aborted");
    std::optional<AttemptFailure> failure = judge(std::move(outcome));
    if (!failure && check) {
      if (auto unusable = check()) failure = AttemptFailure{std::move(unusable->error), unusable->retriable, {}};
    }
    if (!failure) return {};
    if (!failure->retriable) return std::unexpected(std::move(failure->error));
    if (attempt >= attempts) {
      return std::unexpected(std::move(failure->error).context(fmt::format("giving up after {} attempt(s)", attempt)));
    }
    const auto wait = wait_before_retry(attempt, *failure);
    if (!wait) return std::unexpected(wait.error());
    if (!sleep(*wait, stop) || stop.stop_requested()) return fail("model call aborted");
  }
}

}  // namespace zorv::providers
