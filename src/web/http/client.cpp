#include "web/http/client.hpp"

#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <ostream>
#include <system_error>

#include "core/logging/detached_wait.hpp"
#include "core/logging/logging.hpp"
#include "core/url/url.hpp"
#include "core/util/ascii_text.hpp"
#include "core/util/program_stop.hpp"
#include "web/http/detail/connection_pool.hpp"
#include "web/http/detail/trusted_ca.hpp"

namespace vlm::http {
namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::once_flag g_curl_init;

#ifdef VLM_TEST_BUILD
std::mutex g_test_mutex;
std::string g_test_ca_bundle;
std::function<int(const std::string&)> g_test_name_check;
std::function<bool(const Request&)> g_test_multi_failure;
std::function<void(const Request&)> g_test_before_kept_send;
std::string g_test_refused_keep_alive;
std::string test_ca_bundle() {
  std::lock_guard lock(g_test_mutex);
  return g_test_ca_bundle;
}
#endif

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using SList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// The longest a transfer with no stall limit sleeps in one wait; libcurl shortens every wait to
// its own next timer (connect and whole-request time-outs), and a cancel wakes it at once.
constexpr std::chrono::milliseconds kIdleWait{60000};
// The longest wait until the transfer has connected. libcurl gives the first of a host's addresses
// of one family half the connect limit, and libcurl 7.88 arms no timer for the end of that share
// (mended in 8.4.0): the next address would be tried only at libcurl's next timer, usually the end
// of the whole connect limit, and a host whose first address never answers would fail though its
// second serves. Waking this often until then lets libcurl move on within this of the share's end.
constexpr std::chrono::milliseconds kConnectingWait{100};
// Once the caller has enough of a body, the rest (an event stream's closing chunk, say) is read
// for the sake of the connection only while it comes at once and stays small.
constexpr std::chrono::milliseconds kTailGrace{100};
constexpr std::uint64_t kMaxTailBytes = 64 * 1024;

// Everything the callbacks of one transfer share.
struct Transfer {
  const Request* request = nullptr;
  const ResponseHandler* handler = nullptr;
  const ClientOptions* options = nullptr;
  std::stop_token stop;
  // The ledger of the leased share, told of every socket the transfer opens; none without a share.
  detail::SocketLedger* sockets = nullptr;

  ResponseHead head;
  bool head_delivered = false;
  bool stalled = false;
  bool cancelled = false;
  // The caller cancelled while only the rest of a reply it already had was being drained.
  bool tail_cut = false;
  std::optional<AppError> refusal;
  // When the caller said it had enough of the body; what follows is only drained.
  std::optional<std::chrono::steady_clock::time_point> enough_at;
  std::uint64_t tail = 0;
  // How often the request went out, and whether libcurl was refused sending it again. None yet:
  // the transfer has not connected.
  int sends = 0;
  bool resend_refused = false;
  // The request acts on nothing: libcurl may send it once more, on a new connection.
  bool repeatable = false;
  // The transfer opened a socket of its own: its connection is a new one, not one kept from an
  // earlier request. The second: one opened after the request first went out.
  bool opened_socket = false;
  bool opened_after_send = false;
  // The kept connection was closed by its server before the request went out; nothing was sent.
  bool kept_closed = false;
#ifdef VLM_TEST_BUILD
  // The multi interface is made to fail at the first wait after the request began to go out.
  bool fail_multi_after_send = false;
#endif

  using Clock = std::chrono::steady_clock;
  Clock::time_point window_start = Clock::now();
  std::uint64_t received = 0;
  std::uint64_t received_at_window_start = 0;
  // The read time-out counts from here: the request going out, or the last byte of the reply
  // that arrived (or of the request's body that left).
  std::optional<Clock::time_point> active_at;
  curl_off_t sent_bytes = 0;

  // A cancellation wins over data that is ready at the same moment: one read of libcurl can hand
  // over several chunks, so every callback looks at the stop token first. Once the caller has had
  // enough of the body, its reply is complete: a cancel then only cuts the drained rest.
  bool stop_now() {
    if (!cancelled && !tail_cut && stop.stop_requested()) {
      if (enough_at) {
        tail_cut = true;
      } else {
        cancelled = true;
      }
    }
    return cancelled || tail_cut;
  }

  // Bytes of the reply arrived at `now`; false when they came only after the read time-out had
  // passed (the wait that let them in was longer than allowed).
  bool arrived(Clock::time_point now) {
    if (options->read_timeout && active_at && now - *active_at > *options->read_timeout) {
      stalled = true;
      return false;
    }
    active_at = now;
    return true;
  }

  // The request's body moved on: its sending is no silence of the reply.
  void note_sent(curl_off_t bytes, Clock::time_point now) {
    if (bytes > sent_bytes) {
      sent_bytes = bytes;
      active_at = now;
    }
  }

  // The read time-out passed without a byte.
  bool read_timed_out(Clock::time_point now) {
    if (!options->read_timeout || !active_at || now - *active_at < *options->read_timeout) return false;
    stalled = true;
    return true;
  }

  // Closes the current stall window when it has passed: a body slower than the limit is a
  // broken stream, otherwise the next window starts now.
  bool stall_passed(Clock::time_point now) {
    const auto& limit = options->stall;
    if (!limit || now - window_start < limit->window) return false;
    if (received - received_at_window_start < limit->min_bytes) {
      stalled = true;
      return true;
    }
    window_start = now;
    received_at_window_start = received;
    return false;
  }

  // How long the transfer may wait for the network before the stall window (or the grace of a
  // drained rest) must be looked at.
  std::chrono::milliseconds wait_budget(Clock::time_point now) const {
    auto budget = sends == 0 ? kConnectingWait : kIdleWait;
    if (options->stall) {
      budget = std::min(budget, std::chrono::ceil<std::chrono::milliseconds>(window_start + options->stall->window - now));
    }
    if (options->read_timeout && active_at) {
      budget = std::min(budget, std::chrono::ceil<std::chrono::milliseconds>(*active_at + *options->read_timeout - now));
    }
    if (enough_at) budget = std::min(budget, std::chrono::ceil<std::chrono::milliseconds>(*enough_at + kTailGrace - now));
    return std::clamp(budget, std::chrono::milliseconds(0), kIdleWait);
  }

  // The drained rest has had its time: the transfer ends here, its connection with it.
  bool tail_over(Clock::time_point now) const { return enough_at && now - *enough_at >= kTailGrace; }

  Status deliver_head() {
    if (head_delivered) return {};
    head_delivered = true;
    if (auto length = head.headers.first("content-length")) {
      std::uint64_t value = 0;
      const auto text = trim_ows(*length);
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec == std::errc() && end == text.data() + text.size()) head.content_length = value;
    }
    if (handler->on_head) return handler->on_head(head);
    return {};
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop_now()) return 0;
  if (!t->arrived(Transfer::Clock::now())) return 0;
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx reply or a proxy's CONNECT answer came before.
    t->head = ResponseHead{};
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      long status = 0;
      const auto rest = line.substr(space + 1);
      std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(3, rest.size()), status);
      t->head.status = status;
    }
    return size * count;
  }
  if (trim_ows(line).empty()) {
    // The end of a header block: interim 1xx replies are skipped, the final head goes to the
    // caller before any of the body is read.
    if (t->head.status >= 200 && !t->head_delivered) {
      if (auto s = t->deliver_head(); !s) {
        t->refusal = s.error();
        return 0;
      }
    }
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->head.headers.add(std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1))));
  }
  return size * count;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop_now()) return 0;
  if (!t->arrived(Transfer::Clock::now())) return 0;
  if (!t->head_delivered) {
    if (auto s = t->deliver_head(); !s) {
      t->refusal = s.error();
      return 0;
    }
  }
  t->received += size * count;
  if (t->enough_at) {
    t->tail += size * count;
    return t->tail > kMaxTailBytes ? 0 : size * count;
  }
  if (t->handler->on_body) {
    if (auto s = t->handler->on_body(std::string_view(data, size * count)); !s) {
      t->refusal = s.error();
      return 0;
    }
  }
  if (t->handler->enough && t->handler->enough()) t->enough_at = Transfer::Clock::now();
  return size * count;
}

// libcurl asks here before each time it sends the request, with the connection chosen. On a
// connection kept from an earlier request the server's close may have come since the pool looked
// (a TLS close_notify is bytes to read, which libcurl takes for a live connection): the
// connection is looked at once more, and one its server closed ends the transfer before anything
// is sent, for the request to go out on a new connection. A second time is libcurl's own resend
// after the connection died before any answer, when the server may have had the request: allowed
// once, on a new connection, for a request that acts on nothing; otherwise the transfer fails
// instead. The read time-out starts as the request goes out.
int before_send(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->sends == 0 && !t->opened_socket && t->sockets) {
#ifdef VLM_TEST_BUILD
    std::function<void(const Request&)> hook;
    {
      std::lock_guard lock(g_test_mutex);
      hook = g_test_before_kept_send;
    }
    if (hook) hook(*t->request);
#endif
    if (t->sockets->any_stale()) {
      t->kept_closed = true;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  if (++t->sends > 1 && !(t->sends == 2 && t->repeatable && t->opened_after_send)) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->active_at = Transfer::Clock::now();
  return CURL_PREREQFUNC_OK;
}

// The keep-alive settings of a socket, in the order they are made.
enum class KeepAliveSetting : std::size_t { On, Idle, Interval, Probes, Count };
constexpr std::array<std::string_view, static_cast<std::size_t>(KeepAliveSetting::Count)> kKeepAliveSettingNames = {
    "SO_KEEPALIVE", "TCP_KEEPIDLE", "TCP_KEEPINTVL", "TCP_KEEPCNT"};

int set_socket_option(int fd, int level, int name, int value, [[maybe_unused]] KeepAliveSetting setting) {
#ifdef VLM_TEST_BUILD
  {
    std::lock_guard lock(g_test_mutex);
    if (g_test_refused_keep_alive == kKeepAliveSettingNames[static_cast<std::size_t>(setting)]) {
      errno = ENOPROTOOPT;
      return -1;
    }
  }
#endif
  return ::setsockopt(fd, level, name, &value, sizeof value);
}

// A setting that the system refuses is said once in the log, whichever socket met it first.
void note_refused(KeepAliveSetting setting, int error) {
  static std::array<std::atomic<bool>, static_cast<std::size_t>(KeepAliveSetting::Count)> said{};
  if (said[static_cast<std::size_t>(setting)].exchange(true)) return;
  logging::log(logging::Level::Warn, "velmora_lib::web::http", "TCP keep-alive setting refused by the system",
               {{"setting", std::string(kKeepAliveSettingNames[static_cast<std::size_t>(setting)])},
                {"error", std::system_category().message(error)}});
}

// Switches TCP keep-alive on with the given times (libcurl 7.88 has no option for the number of
// probes, so the socket gets all three here). A setting the system refuses is left out and the
// socket serves without it: without SO_KEEPALIVE no probes at all, without one of the times the
// system's own for that one.
void set_keep_alive(int fd, const KeepAlive& keep) {
  if (set_socket_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1, KeepAliveSetting::On) != 0) {
    note_refused(KeepAliveSetting::On, errno);
    return;
  }
  const std::array<std::pair<int, int>, 3> times = {std::pair{TCP_KEEPIDLE, static_cast<int>(keep.idle.count())},
                                                    std::pair{TCP_KEEPINTVL, static_cast<int>(keep.interval.count())},
                                                    std::pair{TCP_KEEPCNT, keep.probes}};
  for (std::size_t i = 0; i < times.size(); ++i) {
    const auto setting = static_cast<KeepAliveSetting>(i + 1);
    if (set_socket_option(fd, IPPROTO_TCP, times[i].first, times[i].second, setting) != 0) note_refused(setting, errno);
  }
}

// libcurl's sockets, opened here so that the share's ledger knows them (and no child process
// inherits one). A new connection for a request that already went out could only carry libcurl's
// resend of it: refused before it costs the server a connection, unless the request may go out
// once more.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (t->sends > 1 || (t->sends == 1 && !t->repeatable)) {
    t->resend_refused = true;
    return CURL_SOCKET_BAD;
  }
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (const auto& keep = t->options->keep_alive) set_keep_alive(fd, *keep);
  t->opened_socket = true;
  t->opened_after_send = t->opened_after_send || t->sends > 0;
  if (t->sockets) t->sockets->opened(fd);
  return fd;
}

// `ledger` is the share's, fixed when the connection was made; none for a transfer without one.
int close_socket(void* ledger, curl_socket_t fd) {
  if (ledger) static_cast<detail::SocketLedger*>(ledger)->closed(fd);
  return ::close(fd);
}

TransferFailure failure_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return TransferFailure::Connect;
    case CURLE_OPERATION_TIMEDOUT: return TransferFailure::Timeout;
    default: return TransferFailure::Broken;
  }
}

// What the resolver answers for the host now: a getaddrinfo code.
int name_lookup_code(const std::string& host) {
#ifdef VLM_TEST_BUILD
  std::function<int(const std::string&)> check;
  {
    std::lock_guard lock(g_test_mutex);
    check = g_test_name_check;
  }
  if (check) return check(host);
#endif
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (found) freeaddrinfo(found);
  return rc;
}

// Whether a failed name lookup is the resolver's "try again later" (EAI_AGAIN) rather than a name
// that does not exist; libcurl reports both alike, so the host is asked once more. The question
// runs on a thread of its own, so that an unresponsive resolver keeps no cancelled caller
// waiting: nothing when `stop` fired first.
std::optional<bool> temporary_name_failure(const std::string& url_text, const std::stop_token& stop) {
  const auto parsed = url::parse(url_text);
  if (!parsed || !parsed->host() || parsed->host()->kind != url::HostKind::Domain) return false;
  auto code = threads::await_detached<int>(
      "name lookup", [host = parsed->host()->name] { return name_lookup_code(host); }, stop);
  if (!code) return std::nullopt;
  return *code == EAI_AGAIN;
}

// The first part of a pool key: the URL's origin. Nothing when the URL names none (libcurl then
// refuses it anyway).
std::optional<std::string> origin_key(std::string_view url_text) {
  const auto parsed = url::parse(url_text);
  if (!parsed || !parsed->host()) return std::nullopt;
  const auto port = parsed->port_or_default();
  if (!port) return std::nullopt;
  return parsed->scheme() + "://" + parsed->hostname() + ":" + std::to_string(*port) + "|";
}

// Whether the request goes past the environment's proxies: by the options, or because it is for
// this machine, which no proxy is to see (a loopback MCP server gets its bearer token over plain
// HTTP, and a proxy elsewhere cannot reach a service on this machine anyway).
bool goes_direct(const ClientOptions& options, std::string_view url_text) {
  if (options.proxy == ProxyMode::None) return true;
  const auto parsed = url::parse(url_text);
  return parsed && parsed->host() && url::is_loopback(*parsed->host());
}

// The pool key of a request: its origin and everything that decides where its connection goes
// and whom it trusts.
std::optional<std::string> pool_key(const ClientOptions& options, bool direct, const std::string& url_text,
                                    std::uint64_t trust) {
  auto key = origin_key(url_text);
  if (!key) return std::nullopt;
  *key += direct ? "direct" : "environment";
  for (const auto& entry : options.resolve) *key += "|resolve " + entry;
  for (const auto& entry : options.connect_to) *key += "|connect " + entry;
  if (const auto& keep = options.keep_alive) {
    *key += "|keepalive " + std::to_string(keep->idle.count()) + "/" + std::to_string(keep->interval.count()) + "/" +
            std::to_string(keep->probes);
  }
  *key += "|ca " + std::to_string(trust);
  return key;
}

// Every TLS context verifies against the one loaded store, instead of parsing the bundle again.
CURLcode use_trusted_store(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_verify_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

bool transient_code(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:  // refused, unreachable host or network
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:  // reset, broken pipe
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:   // closed before any reply
    case CURLE_PARTIAL_FILE:  // closed before the announced end
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return true;
    default: return false;
  }
}

// The status with which the proxy refused the tunnel to the server (libcurl then fails the
// transfer as a receive error), if it did.
std::optional<long> proxy_refusal(CURL* easy, bool direct) {
  if (direct) return std::nullopt;
  long status = 0;
  if (curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &status) != CURLE_OK || status == 0) return std::nullopt;
  if (status >= 200 && status < 300) return std::nullopt;
  return status;
}

// How the multi loop ended: libcurl's result for the transfer, or the multi interface's own
// failure, which `multi_failure` then names.
struct RunOutcome {
  CURLcode code = CURLE_OK;
  std::optional<std::string> multi_failure;
};

using MultiHandle = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

// Wakes the transfer's wait from the thread that cancels; libcurl allows curl_multi_wakeup from
// any thread.
struct WakeOnCancel {
  CURLM* multi;
  void operator()() const noexcept { curl_multi_wakeup(multi); }
};

// Runs the transfer on a multi handle of its own, on the caller's thread. The wait sleeps until
// the socket moves, a timer of libcurl is due, the stall window closes, kConnectingWait passed
// while the transfer has not connected yet, or the caller cancels:
// a cancel wakes it at once, whatever the transfer is doing (name lookup, connect, TLS
// handshake, waiting for the head, a silent body).
RunOutcome run_transfer(CURL* easy, Transfer& t) {
  MultiHandle multi(curl_multi_init(), &curl_multi_cleanup);
  if (!multi) return {CURLE_FAILED_INIT, "curl_multi_init failed"};
  if (const CURLMcode mc = curl_multi_add_handle(multi.get(), easy); mc != CURLM_OK) {
    return {CURLE_FAILED_INIT, curl_multi_strerror(mc)};
  }
  // The easy handle leaves the multi handle before the multi handle is cleaned up.
  struct Attached {
    CURLM* multi;
    CURL* easy;
    ~Attached() { curl_multi_remove_handle(multi, easy); }
  } attached{multi.get(), easy};
  // Destroyed first of the three: its destructor waits for a wake-up running on the cancelling
  // thread, so none can reach the multi handle once that is gone.
  const std::stop_callback wake(t.stop, WakeOnCancel{multi.get()});

  for (;;) {
    if (t.stop_now()) return {CURLE_ABORTED_BY_CALLBACK, std::nullopt};
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      return {CURLE_FAILED_INIT, curl_multi_strerror(mc)};
    }
    int queued = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) return {message->data.result, std::nullopt};
    }
    const auto now = Transfer::Clock::now();
    if (t.options->read_timeout) {
      curl_off_t sent = 0;
      if (curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK) t.note_sent(sent, now);
    }
    if (t.tail_over(now)) return {CURLE_ABORTED_BY_CALLBACK, std::nullopt};
    if (t.stall_passed(now) || t.read_timed_out(now)) return {CURLE_ABORTED_BY_CALLBACK, std::nullopt};
#ifdef VLM_TEST_BUILD
    if (t.fail_multi_after_send && t.sends > 0) return {CURLE_FAILED_INIT, "curl_multi_poll failed (test)"};
#endif
    const int wait_ms = static_cast<int>(t.wait_budget(now).count());
    if (const CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr); mc != CURLM_OK) {
      return {CURLE_FAILED_INIT, curl_multi_strerror(mc)};
    }
  }
}

// The lists libcurl reads while the transfer runs: the request's header lines, pinned addresses
// and connection redirections.
struct CurlLists {
  SList headers{nullptr, &curl_slist_free_all};
  SList resolve{nullptr, &curl_slist_free_all};
  SList connect_to{nullptr, &curl_slist_free_all};
};

Status append_to(SList& list, const std::string& entry) {
  curl_slist* next = curl_slist_append(list.get(), entry.c_str());
  if (!next) return fail(AppError::other("curl_slist_append failed"));
  list.release();
  list.reset(next);
  return {};
}

std::expected<CurlLists, TransferError> curl_lists(const ClientOptions& options, const Request& request, bool with_body) {
  std::vector<std::string> lines;
  for (const auto& header : request.headers.entries()) {
    // "Name;" is curl's way to send a header with an empty value.
    lines.push_back(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  // "Name:" takes back a header libcurl would add of its own: its Accept, its Expect (it would hold
  // a body over 1 MiB back for a "100 Continue" that many servers never send, and answer a 417 by
  // sending the request again) and its form Content-Type for a body.
  if (!request.headers.contains("Accept")) lines.emplace_back("Accept:");
  lines.emplace_back("Expect:");
  if (with_body && !request.headers.contains("Content-Type")) lines.emplace_back("Content-Type:");
  const auto failed = [](const char* what) {
    return std::unexpected(TransferError{TransferFailure::Connect, false, what, {}});
  };
  CurlLists lists;
  for (const auto& line : lines) {
    if (!append_to(lists.headers, line)) return failed("header list");
  }
  for (const auto& [list, entries] :
       {std::pair{&lists.resolve, &options.resolve}, std::pair{&lists.connect_to, &options.connect_to}}) {
    for (const auto& entry : *entries) {
      if (!append_to(*list, entry)) return failed("address list");
    }
  }
  return lists;
}

// What every attempt of one request shares.
struct Plan {
  const ClientOptions& options;
  const Request& request;
  const ResponseHandler& handler;
  // The caller's stop, with the program's unless the request outlasts it.
  std::stop_token stop;
  std::string bundle;
  std::optional<detail::TrustedCa> trust;
  bool direct = false;
  bool with_body = false;
  CurlLists lists;
};

// How one attempt ended: with the transfer's result, or before anything was sent, on finding that
// the server had closed the kept connection it was to go out on.
struct Attempt {
  std::expected<ResponseHead, TransferError> result;
  bool kept_connection_closed = false;
};

// The idle limit a reply's "Keep-Alive: timeout=N" states; none when it states none that can be
// read.
std::optional<std::chrono::seconds> stated_idle_limit(const Headers& headers) {
  const auto value = headers.first("keep-alive");
  if (!value) return std::nullopt;
  for (const auto& d : header_directives(*value)) {
    if (!d.assigned || d.name != "timeout") continue;
    std::int64_t seconds = 0;
    const auto [end, ec] = std::from_chars(d.value.data(), d.value.data() + d.value.size(), seconds);
    if (ec != std::errc() || end != d.value.data() + d.value.size() || seconds < 0) return std::nullopt;
    return std::chrono::seconds(seconds);
  }
  return std::nullopt;
}

Attempt attempt(const Plan& plan, detail::ShareLease& lease) {
  const auto& options = plan.options;
  const auto& request = plan.request;
  EasyHandle easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return {std::unexpected(TransferError{TransferFailure::Connect, false, "curl_easy_init failed", {}})};
  CURL* h = easy.get();

  Transfer t;
  t.request = &request;
  t.handler = &plan.handler;
  t.options = &options;
  t.stop = plan.stop;
  t.sockets = lease.sockets();
  t.repeatable = request.repeatable;
#ifdef VLM_TEST_BUILD
  {
    std::function<bool(const Request&)> fails;
    {
      std::lock_guard lock(g_test_mutex);
      fails = g_test_multi_failure;
    }
    t.fail_multi_after_send = fails && fails(request);
  }
#endif

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A cancelled name lookup leaves its resolver thread to end by itself instead of waiting for it.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Kept connections carry one request after another. HTTP/2 would add nothing to that here
  // (libcurl multiplexes only transfers of one multi handle, and each transfer has its own), and
  // libcurl does not support HTTP/2 connections passed between threads.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (!options.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.connect_timeout) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
  }
  if (options.total_timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
  // An empty proxy text switches off the environment's proxy variables as well.
  if (plan.direct) curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, plan.lists.headers.get());
  if (plan.lists.resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, plan.lists.resolve.get());
  if (plan.lists.connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, plan.lists.connect_to.get());
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (plan.with_body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }
  if (plan.trust) {
    // libcurl loads no certificates of its own; the store is handed to each TLS context instead.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &use_trusted_store);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, plan.trust->store.get());
  } else if (!plan.bundle.empty()) {
    // A bundle that could not be loaded: libcurl tries it itself and reports why it failed.
    curl_easy_setopt(h, CURLOPT_CAINFO, plan.bundle.c_str());
  }
  if (lease) curl_easy_setopt(h, CURLOPT_SHARE, lease.handle());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &before_send);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(t.sockets));

  const RunOutcome run = run_transfer(h, t);
  // libcurl closed the connection with the transfer that it ended before sending.
  if (t.kept_closed && !t.cancelled) return {{}, true};
  const bool head_received = t.head.status != 0;
  if (head_received) lease.note_server_idle_limit(stated_idle_limit(t.head.headers));
  // Both failures below can come after the request began to go out: the server may have it.
  if (run.multi_failure) {
    TransferError error{TransferFailure::Broken, head_received, *run.multi_failure, {}};
    error.request_sent = t.sends > 0;
    return {std::unexpected(std::move(error))};
  }
  // A caller that had enough of the body has its reply, however the drained rest ended.
  const CURLcode code = t.enough_at && !t.cancelled ? CURLE_OK : run.code;
  if (code == CURLE_OK && !t.head_delivered) {
    if (auto s = t.deliver_head(); !s) {
      TransferError error{TransferFailure::Refused, true, "refused", s.error()};
      error.request_sent = t.sends > 0;
      return {std::unexpected(std::move(error))};
    }
  }
  if (code == CURLE_OK) return {std::move(t.head)};

  TransferError error;
  error.head_received = head_received;
  error.request_sent = t.sends > 0;
  error.detail = curl_easy_strerror(code);
  if (t.refusal) {
    error.failure = TransferFailure::Refused;
    error.refusal = std::move(t.refusal);
  } else if (t.cancelled) {
    error.failure = TransferFailure::Cancelled;
  } else if (const auto status = proxy_refusal(h, plan.direct)) {
    // The proxy's answer stands until someone changes the proxy or its credentials: not transient.
    error.failure = TransferFailure::ProxyRefused;
    error.detail = "代理拒绝了连接 (HTTP " + std::to_string(*status) + ")";
  } else if (t.resend_refused) {
    // What the request met: its connection closed before any answer.
    error.failure = TransferFailure::Broken;
    error.detail = curl_easy_strerror(CURLE_GOT_NOTHING);
    error.transient = true;
  } else if (t.stalled) {
    error.failure = TransferFailure::Stalled;
    error.transient = true;
  } else {
    error.failure = failure_of(code);
    error.transient = transient_code(code);
    if (code == CURLE_COULDNT_RESOLVE_HOST) {
      const auto temporary = temporary_name_failure(request.url, t.stop);
      if (!temporary) {
        error.failure = TransferFailure::Cancelled;
      } else {
        error.transient = *temporary;
      }
    }
  }
  return {std::unexpected(std::move(error))};
}

}  // namespace

void Headers::add(std::string name, std::string value, bool sensitive) {
  entries_.push_back(Header{std::move(name), std::move(value), sensitive});
}

std::optional<std::string_view> Headers::first(std::string_view name) const {
  for (const auto& h : entries_) {
    if (util::equal_ignoring_ascii_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : entries_) {
    if (util::equal_ignoring_ascii_case(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

std::expected<ResponseHead, TransferError> perform(const ClientOptions& options, const Request& request,
                                                   const ResponseHandler& handler, std::stop_token stop) {
  // A request begun after its caller cancelled, or after the program's end unless it is work of
  // that end, sends nothing and ends before the trust store or a handle is made.
  if (stop.stop_requested() || (!options.outlasts_program_stop && util::program_stopping())) {
    TransferError cancelled;
    cancelled.failure = TransferFailure::Cancelled;
    cancelled.detail = curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK);
    return std::unexpected(std::move(cancelled));
  }
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Plan plan{options, request, handler};
#ifdef VLM_TEST_BUILD
  plan.bundle = test_ca_bundle();
#endif
  plan.trust = detail::trusted_ca(plan.bundle);
  plan.direct = goes_direct(options, request.url);
  // A body goes out with the methods that carry one, or when there is one.
  plan.with_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  if (auto lists = curl_lists(options, request, plan.with_body)) {
    plan.lists = std::move(*lists);
  } else {
    return std::unexpected(std::move(lists.error()));
  }
  // The program's stop ends the transfer as its caller's would, unless the request is work of
  // the program's own end. Outlives the transfer, whose wake-up watches the token it raises.
  std::optional<util::JobStop> with_program;
  if (!options.outlasts_program_stop) with_program.emplace(stop);
  plan.stop = with_program ? with_program->token() : stop;

  std::optional<std::string> key;
  if (plan.trust) key = pool_key(options, plan.direct, request.url, plan.trust->generation);
  // Leased before the easy handle is made, so that it is given back after the handle let go.
  detail::ShareLease lease;
  if (key) lease = detail::connection_pool().lease(*key);
  auto first = attempt(plan, lease);
  if (!first.kept_connection_closed) return std::move(first.result);
  // Nothing of the request went out: it goes out now on a connection of its own, where no
  // close of the server's can be on its way before it.
  lease.discard();
  if (key) lease = detail::connection_pool().lease_new(*key);
  return std::move(attempt(plan, lease).result);
}

std::string describe_for_log(const Request& request) {
  std::string url_text = "<unparsed URL>";
  if (auto u = url::parse(request.url)) url_text = u->origin() + u->pathname();
  std::string out = request.method + " " + url_text;
  for (const auto& h : request.headers.entries()) {
    out += "; " + h.name + ": " + (h.sensitive ? std::string("[redacted]") : h.value);
  }
  return out;
}

void close_idle_connections(std::string_view url) {
  if (auto origin = origin_key(url)) detail::connection_pool().close_idle(*origin);
}

std::vector<HeaderDirective> header_directives(std::string_view value) {
  std::vector<HeaderDirective> out;
  std::size_t start = 0;
  while (start <= value.size()) {
    const auto comma = value.find(',', start);
    const auto part = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const auto eq = part.find('=');
    out.push_back({util::ascii_lowercase(trim_ows(part.substr(0, eq))),
                   eq == std::string_view::npos ? std::string_view{} : trim_ows(part.substr(eq + 1)),
                   eq != std::string_view::npos});
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string pin_entry(std::string_view host, std::uint16_t port, const std::vector<std::string>& addresses) {
  const bool v6_host = host.find(':') != std::string_view::npos;
  std::string out = (v6_host ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i) out.push_back(',');
    const bool v6 = addresses[i].find(':') != std::string::npos;
    out += v6 ? "[" + addresses[i] + "]" : addresses[i];
  }
  return out;
}

#ifdef VLM_TEST_BUILD
void set_test_ca_bundle(std::string path) {
  std::lock_guard lock(g_test_mutex);
  g_test_ca_bundle = std::move(path);
}
void close_idle_connections_for_tests() { detail::connection_pool().close_idle(); }
void set_test_name_check(std::function<int(const std::string& host)> check) {
  std::lock_guard lock(g_test_mutex);
  g_test_name_check = std::move(check);
}
void set_test_multi_failure(std::function<bool(const Request&)> fails) {
  std::lock_guard lock(g_test_mutex);
  g_test_multi_failure = std::move(fails);
}
void set_test_refused_keep_alive_setting(std::string setting) {
  std::lock_guard lock(g_test_mutex);
  g_test_refused_keep_alive = std::move(setting);
}
void set_test_socket_cookies_unreadable(bool unreadable) { detail::set_test_socket_cookies_unreadable(unreadable); }
void set_test_before_kept_send(std::function<void(const Request&)> hook) {
  std::lock_guard lock(g_test_mutex);
  g_test_before_kept_send = std::move(hook);
}
#endif

void PrintTo(ProxyMode mode, std::ostream* os) {
  *os << (mode == ProxyMode::Environment ? "ProxyMode::Environment" : "ProxyMode::None");
}

void PrintTo(TransferFailure failure, std::ostream* os) {
  switch (failure) {
    case TransferFailure::Connect: *os << "TransferFailure::Connect"; return;
    case TransferFailure::Timeout: *os << "TransferFailure::Timeout"; return;
    case TransferFailure::Stalled: *os << "TransferFailure::Stalled"; return;
    case TransferFailure::Cancelled: *os << "TransferFailure::Cancelled"; return;
    case TransferFailure::Refused: *os << "TransferFailure::Refused"; return;
    case TransferFailure::Broken: *os << "TransferFailure::Broken"; return;
    case TransferFailure::ProxyRefused: *os << "TransferFailure::ProxyRefused"; return;
  }
  *os << "TransferFailure(" << static_cast<int>(failure) << ")";
}

}  // namespace vlm::http
