#include "kube/http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "base/duration.h"
#include "base/quote.h"
#include "kube/exec_credential.h"
#include "kube/fips.h"
#include "kube/log.h"

namespace kube {
namespace {

// The token file of a service account is rotated by the kubelet; re-reading
// it this often picks up a new token well before the old one expires.
constexpr auto kTokenFileRefresh = std::chrono::minutes(1);

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// TLS sessions and name lookups are shared by every transport of the
// process: a program that builds several clients for one server then
// resumes the first TLS session instead of negotiating a new one each time.
// (curl only resumes a session for an identical TLS configuration.)
class SharedCache {
 public:
  SharedCache() {
    share_ = curl_share_init();
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  CURLSH* get() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedCache*>(self)->mu_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedCache*>(self)->mu_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) {
    return static_cast<size_t>(data) < CURL_LOCK_DATA_LAST ? static_cast<size_t>(data) : 0;
  }
  CURLSH* share_ = nullptr;
  std::mutex mu_[CURL_LOCK_DATA_LAST];
};

CURLSH* Shared() {
  // Never destroyed: transports may live until the process ends.
  static SharedCache* cache = new SharedCache;
  return cache->get();
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// "GET" -> "Get", the form Go's url.Error uses.
std::string Op(std::string_view method) {
  std::string out = ToLower(method);
  if (!out.empty()) out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// The parts of the server URL that TLS server name overriding needs.
struct ServerUrl {
  std::string scheme;     // "https"
  std::string host;       // without brackets
  std::string port;       // always set
  std::string prefix;     // path prefix, without trailing slash
  std::string authority;  // host:port as written
};

std::optional<ServerUrl> ParseServerUrl(const std::string& url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  ServerUrl u;
  u.scheme = ToLower(url.substr(0, scheme_end));
  if (u.scheme != "https" && u.scheme != "http") return std::nullopt;
  std::string rest = url.substr(scheme_end + 3);
  size_t slash = rest.find('/');
  u.authority = rest.substr(0, slash);
  if (slash != std::string::npos) u.prefix = rest.substr(slash);
  while (!u.prefix.empty() && u.prefix.back() == '/') u.prefix.pop_back();
  if (u.authority.empty() || u.authority.find('@') != std::string::npos) return std::nullopt;
  std::string hostport = u.authority;
  if (hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.host = hostport.substr(1, close - 1);
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':') return std::nullopt;
      u.port = hostport.substr(close + 2);
    }
  } else {
    size_t colon = hostport.rfind(':');
    u.host = hostport.substr(0, colon);
    if (colon != std::string::npos) u.port = hostport.substr(colon + 1);
  }
  if (u.port.empty()) u.port = u.scheme == "https" ? "443" : "80";
  if (u.host.empty()) return std::nullopt;
  return u;
}

// Redacts user information in a proxy URL for messages.
std::string RedactUrl(const std::string& url) {
  size_t scheme_end = url.find("://");
  size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  size_t at = url.find('@', start);
  size_t slash = url.find('/', start);
  if (at == std::string::npos || (slash != std::string::npos && at > slash)) return url;
  return url.substr(0, start) + "xxxxx@" + url.substr(at + 1);
}

std::optional<int> RetryAfterSeconds(const Response& r) {
  std::string h = Trim(r.Header("Retry-After"));
  if (h.empty()) return std::nullopt;
  int v = 0;
  for (char c : h) {
    if (c < '0' || c > '9' || v > 100000000) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Connection failures after which an idempotent request may be sent again:
// the connection was reset or closed before or during the answer (a body cut
// short included), or HTTP/2 framing broke down.
bool IsConnectionReset(CURLcode code) {
  return code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING ||
         code == CURLE_PARTIAL_FILE || code == CURLE_HTTP2 || code == CURLE_HTTP2_STREAM;
}

std::string DurationText(std::chrono::milliseconds d) { return base::FormatDuration(d); }

// What a header value may hold: no control characters other than a tab, so
// that no value can end its header line and start another.
bool ValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The text of one RFC 7234 warning value: 299 - "text" [date].
std::string WarningText(std::string_view value) {
  size_t q = value.find('"');
  if (q == std::string_view::npos) return Trim(value);
  std::string out;
  for (size_t i = q + 1; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      out.push_back(value[++i]);
    } else if (value[i] == '"') {
      break;
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

// The name of an Impersonate-Extra- header for `key`: bytes that may not
// stand in a header name, and "%", are percent-encoded, as client-go does.
std::string ExtraHeaderName(std::string_view key) {
  static constexpr std::string_view kTokenChars = "!#$&'*+-.^_`|~";
  std::string out = "Impersonate-Extra-";
  for (unsigned char c : key) {
    const bool legal = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       kTokenChars.find(static_cast<char>(c)) != std::string_view::npos;
    if (legal) {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHexUpper[] = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0xF]);
    }
  }
  return out;
}

// The Impersonate-* header lines of `imp`.
std::vector<std::string> ImpersonationHeaders(const Impersonation& imp) {
  std::vector<std::string> out;
  if (!imp.user.empty()) out.push_back("Impersonate-User: " + imp.user);
  if (!imp.uid.empty()) out.push_back("Impersonate-Uid: " + imp.uid);
  for (const std::string& g : imp.groups) out.push_back("Impersonate-Group: " + g);
  for (const auto& [key, values] : imp.extra) {
    for (const std::string& v : values) out.push_back(ExtraHeaderName(key) + ": " + v);
  }
  return out;
}

// One transfer in flight.
struct Transfer {
  const Request* request = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  Response response;
  char error[CURL_ERROR_SIZE] = {};
  std::string url;
  CURLcode code = CURLE_OK;
  bool done = false;
  size_t max_body = 0;
  bool too_large = false;
  CURLcode setup = CURLE_OK;             // first option curl refused
  std::chrono::milliseconds ceiling{0};  // the overall time bound applied
  // Stall detection: when a byte last moved (or the connection was still
  // being made), and whether the transfer was ended for standing still.
  std::chrono::milliseconds stall{0};
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  curl_off_t last_total = -1;
  bool stalled = false;

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (size * n > t->max_body - t->response.body.size()) {
    // Returning less than given makes curl end the transfer with an error.
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, size * n);
  return size * n;
}

// Ends a transfer that stands still for its stall bound once connected:
// nothing sent or received, headers included. curl calls this at least
// about once a second while a transfer is open.
int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  if (pretransfer == 0 || dlnow + ulnow != t->last_total) {
    t->last_total = dlnow + ulnow;
    t->last_progress = now;
    return 0;
  }
  if (t->stall.count() > 0 && now - t->last_progress >= t->stall) {
    t->stalled = true;
    return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_progress = std::chrono::steady_clock::now();
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after 100 Continue or a proxy's CONNECT answer):
    // only the final answer's headers count.
    t->response.headers.clear();
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  t->response.headers.emplace_back(ToLower(Trim(line.substr(0, colon))),
                                   Trim(line.substr(colon + 1)));
  return size * n;
}

struct Credentials {
  std::string bearer;
  std::string cert;
  std::string key;
  std::optional<ExecCredential> exec;  // when it came from the plugin
};

class HttpTransport : public Transport {
 public:
  HttpTransport(RestConfig config, ServerUrl server, base::Clock& clock)
      : config_(std::move(config)), server_(std::move(server)), clock_(clock) {
    multi_ = curl_multi_init();
    // Concurrent requests share one HTTP/2 connection when the server offers
    // it, instead of each opening its own.
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    // Over HTTP/1.1 (a plain-HTTP server, some proxies) a wide fan-out would
    // otherwise open one connection per request; beyond this they queue.
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 16L);
    user_agent_ = config_.UserAgent();
    if (!config_.tls_server_name.empty()) {
      // Connect to the configured address but speak TLS (SNI, certificate
      // check) with the configured name; the Host header stays as written.
      base_url_ =
          server_.scheme + "://" + config_.tls_server_name + ":" + server_.port + server_.prefix;
      connect_to_ = curl_slist_append(
          nullptr,
          (config_.tls_server_name + ":" + server_.port + ":" +
           (server_.host.find(':') != std::string::npos ? "[" + server_.host + "]" : server_.host) +
           ":" + server_.port)
              .c_str());
      host_header_ = "Host: " + server_.authority;
    } else {
      base_url_ = server_.scheme + "://" + server_.authority + server_.prefix;
    }
    token_ = config_.token;
    token_read_ = clock_.Now();
    // A token, a password or a client certificate given with the user wins
    // over an exec plugin of the same user, as in client-go: the plugin
    // would otherwise run (and maybe prompt a login) for nothing.
    const bool has_other = !config_.token.empty() || !config_.token_file.empty() ||
                           !config_.username.empty() || !config_.password.empty() ||
                           !config_.client_cert_data.empty();
    if (config_.exec && !has_other) exec_.emplace(*config_.exec, config_, clock_);
    impersonation_headers_ = ImpersonationHeaders(config_.impersonate);
  }

  ~HttpTransport() override {
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (connect_to_ != nullptr) curl_slist_free_all(connect_to_);
  }

  base::Result<Response> Do(const Request& request) override {
    auto results = DoAll(std::span<const Request>(&request, 1));
    return std::move(results[0]);
  }

  std::vector<base::Result<Response>> DoAll(std::span<const Request> requests) override;

  TransportStats Stats() const override {
    return TransportStats{requests_.load(), retries_.load()};
  }

 private:
  base::Result<Credentials> CurrentCredentials();
  std::unique_ptr<Transfer> Prepare(const Request& request, const Credentials& creds);
  void RunRound(std::vector<std::unique_ptr<Transfer>>& transfers);
  std::string TimeoutText(const Transfer& t, const std::string& curl_text) const;
  void LogWarnings(const Response& response);

  RestConfig config_;
  ServerUrl server_;
  base::Clock& clock_;
  CURLM* multi_ = nullptr;
  std::string base_url_;
  std::string user_agent_;
  curl_slist* connect_to_ = nullptr;
  std::string host_header_;
  std::vector<std::string> impersonation_headers_;
  std::mutex mu_;
  std::string token_;
  base::Time token_read_;
  // The file could not be read at the last try; said once until it can.
  bool token_file_failed_ = false;
  std::optional<ExecAuthenticator> exec_;
  std::set<std::string> warnings_seen_;
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> retries_{0};
};

base::Result<Credentials> HttpTransport::CurrentCredentials() {
  Credentials c;
  c.cert = config_.client_cert_data;
  c.key = config_.client_key_data;
  if (exec_) {
    auto cred = exec_->Get();
    if (!cred) return base::Fail(base::Wrap(cred.error(), "getting credentials"));
    if (!ValidHeaderValue(cred->token)) {
      return base::Fail("getting credentials: the exec plugin's token holds a control character");
    }
    if (!cred->token.empty()) c.bearer = cred->token;
    if (!cred->client_cert_data.empty()) {
      c.cert = cred->client_cert_data;
      c.key = cred->client_key_data;
    }
    c.exec = std::move(*cred);
    return c;
  }
  if (!config_.token_file.empty() && clock_.Now() - token_read_ >= kTokenFileRefresh) {
    std::ifstream in(config_.token_file);
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string token = Trim(ss.str());
    if (in && !token.empty() && ValidHeaderValue(token)) {
      token_ = std::move(token);
      token_file_failed_ = false;
    } else if (!token_file_failed_) {
      LogLine("cannot re-read token file " + config_.token_file + ", using the last token");
      token_file_failed_ = true;
    }
    token_read_ = clock_.Now();
  }
  c.bearer = token_;
  return c;
}

std::unique_ptr<Transfer> HttpTransport::Prepare(const Request& request, const Credentials& creds) {
  auto t = std::make_unique<Transfer>();
  t->request = &request;
  t->url = base_url_ + request.path;
  t->max_body = config_.max_response_bytes;
  t->easy = curl_easy_init();
  CURL* e = t->easy;
  if (e == nullptr) return t;
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  // The path goes out as built: curl would otherwise squash "/./" and "/../"
  // segments and so send the request to another object than the one named.
  const CURLcode as_is = curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  const CURLcode protocols = curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (CURLSH* share = Shared()) curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Over TLS the server may offer HTTP/2: concurrent requests then wait for
  // the first connection and share it. Plain HTTP is HTTP/1.1, where waiting
  // would only serialise them.
  if (server_.scheme == "https") curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent_.c_str());

  // A refused security or time-bound option must fail the request, not
  // quietly leave curl's default (another trust store, no client
  // certificate, a direct connection, no time limit) in place.
  auto must = [&t](CURLcode c) {
    if (c != CURLE_OK && t->setup == CURLE_OK) t->setup = c;
  };
  must(protocols);
  must(as_is);
  // In FIPS mode TLS keeps to the approved suites, curves and signatures.
  if (FipsTls()) must(curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, RestrictTlsToFips));
  // curl's connect phase covers the TLS handshake as well.
  if (config_.connect_timeout.count() > 0) {
    must(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                          static_cast<long>(config_.connect_timeout.count())));
  }
  if (config_.stall_timeout.count() > 0) {
    t->stall = config_.stall_timeout;
    must(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress));
    must(curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get()));
    must(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L));
    // curl's own check (under one byte a second, averaged over a few
    // seconds) as a second line; it also keeps curl waking the transfer
    // up every second, so the exact check above runs on an idle one.
    const auto secs = std::chrono::ceil<std::chrono::seconds>(config_.stall_timeout);
    must(curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L));
    must(curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(secs.count())));
  }
  t->ceiling = config_.timeout;
  if (request.timeout.count() > 0 && (t->ceiling.count() == 0 || request.timeout < t->ceiling)) {
    t->ceiling = request.timeout;
  }
  if (t->ceiling.count() > 0) {
    must(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t->ceiling.count())));
  }
  if (config_.insecure_skip_tls_verify) {
    must(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L));
    must(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L));
  } else {
    must(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
    must(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  }
  if (!config_.ca_data.empty()) {
    // Only the configured authority is trusted, not the system's store.
    curl_blob blob{config_.ca_data.data(), config_.ca_data.size(), CURL_BLOB_COPY};
    must(curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob));
    must(curl_easy_setopt(e, CURLOPT_CAPATH, nullptr));
  }
  if (!creds.cert.empty()) {
    curl_blob cert{const_cast<char*>(creds.cert.data()), creds.cert.size(), CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(creds.key.data()), creds.key.size(), CURL_BLOB_COPY};
    must(curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert));
    must(curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM"));
    must(curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key));
    must(curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM"));
  }
  if (connect_to_ != nullptr) must(curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to_));
  if (!config_.proxy_url.empty()) {
    must(curl_easy_setopt(e, CURLOPT_PROXY, config_.proxy_url.c_str()));
  }

  curl_slist* h = nullptr;
  h = curl_slist_append(h, ("Accept: " + request.accept).c_str());
  if (!request.body.empty() && !request.content_type.empty()) {
    h = curl_slist_append(h, ("Content-Type: " + request.content_type).c_str());
  }
  // Bodies go out at once; waiting for "100 Continue" only costs a round trip.
  h = curl_slist_append(h, "Expect:");
  if (!host_header_.empty()) h = curl_slist_append(h, host_header_.c_str());
  for (const std::string& line : impersonation_headers_) h = curl_slist_append(h, line.c_str());
  if (!creds.bearer.empty()) {
    h = curl_slist_append(h, ("Authorization: Bearer " + creds.bearer).c_str());
  } else if (!config_.username.empty() || !config_.password.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERNAME, config_.username.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, config_.password.c_str());
  }
  t->headers = h;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);

  const std::string& method = request.method;
  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  return t;
}

void HttpTransport::RunRound(std::vector<std::unique_ptr<Transfer>>& transfers) {
  int added = 0;
  for (auto& t : transfers) {
    if (t->easy == nullptr) {
      t->code = CURLE_OUT_OF_MEMORY;
      t->done = true;
      continue;
    }
    if (t->setup != CURLE_OK) {
      t->code = t->setup;
      t->done = true;
      continue;
    }
    if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
      t->code = CURLE_FAILED_INIT;
      t->done = true;
      continue;
    }
    ++added;
    ++requests_;
  }
  int running = added;
  while (running > 0) {
    if (curl_multi_perform(multi_, &running) != CURLM_OK) break;
    int queued;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      t->code = msg->data.result;
      t->done = true;
    }
    if (running > 0) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  for (auto& t : transfers) {
    if (t->easy == nullptr) continue;
    if (!t->done) {
      t->code = CURLE_FAILED_INIT;
      t->done = true;
    }
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->response.status = static_cast<int>(status);
    curl_multi_remove_handle(multi_, t->easy);
  }
}

std::string HttpTransport::TimeoutText(const Transfer& t, const std::string& curl_text) const {
  // curl reports all three bounds with one code; its words and the
  // connection state tell them apart.
  if (t.stalled || curl_text.rfind("Operation too slow", 0) == 0) {
    return "timed out: the server sent nothing for " + DurationText(config_.stall_timeout);
  }
  curl_off_t connected = 0;
  curl_easy_getinfo(
      t.easy, server_.scheme == "https" ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T,
      &connected);
  if (connected == 0) return "timed out connecting to the server: " + curl_text;
  return "timed out: no complete answer within " + DurationText(t.ceiling);
}

void HttpTransport::LogWarnings(const Response& response) {
  for (const auto& [name, value] : response.headers) {
    if (name != "warning") continue;
    std::string text = WarningText(value);
    if (text.empty() || !warnings_seen_.insert(text).second) continue;
    LogLine("Warning: " + text);
  }
}

std::vector<base::Result<Response>> HttpTransport::DoAll(std::span<const Request> requests) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::optional<base::Result<Response>>> results(requests.size());
  std::vector<int> attempts(requests.size(), 0);
  std::vector<bool> reauthenticated(requests.size(), false);
  std::vector<size_t> pending(requests.size());
  for (size_t i = 0; i < pending.size(); ++i) pending[i] = i;

  while (!pending.empty()) {
    auto creds = CurrentCredentials();
    if (!creds) {
      for (size_t i : pending) results[i] = base::Fail(creds.error());
      break;
    }
    std::vector<std::unique_ptr<Transfer>> transfers;
    for (size_t i : pending) transfers.push_back(Prepare(requests[i], *creds));
    RunRound(transfers);

    std::vector<size_t> again;
    base::Duration wait{0};
    bool drop_exec_credential = false;
    for (size_t k = 0; k < pending.size(); ++k) {
      const size_t i = pending[k];
      Transfer& t = *transfers[k];
      const bool may_retry = attempts[i] < config_.max_retries;
      if (t.code != CURLE_OK) {
        // Only a GET is safe to send twice: a write may have happened.
        if (t.request->method == "GET" && IsConnectionReset(t.code) && may_retry) {
          again.push_back(i);
          wait = std::max<base::Duration>(wait, std::chrono::seconds(1));
          continue;
        }
        std::string why = t.error[0] != '\0' ? std::string(t.error) : curl_easy_strerror(t.code);
        const bool timed_out = t.code == CURLE_OPERATION_TIMEDOUT ||
                               (t.code == CURLE_ABORTED_BY_CALLBACK && t.stalled);
        if (t.too_large) {
          why =
              "the answer is larger than " + std::to_string(config_.max_response_bytes) + " bytes";
        } else if (timed_out) {
          why = TimeoutText(t, why);
        }
        if (!config_.proxy_url.empty()) why += " (proxy " + RedactUrl(config_.proxy_url) + ")";
        std::string message = Op(t.request->method) + " " + base::GoQuote(t.url) + ": " + why;
        results[i] =
            base::Fail(timed_out ? base::Error(std::move(message), std::make_shared<TimeoutError>())
                                 : base::Error(std::move(message)));
        continue;
      }
      LogWarnings(t.response);
      const int status = t.response.status;
      if (status == 401 && creds->exec && !reauthenticated[i]) {
        // The plugin's credential was refused: get a fresh one, once.
        drop_exec_credential = true;
        reauthenticated[i] = true;
        again.push_back(i);
        continue;
      }
      if ((status == 429 || status >= 500) && may_retry) {
        // A longer pause than the bound would stall the run: the answer
        // goes to the caller instead.
        if (auto seconds = RetryAfterSeconds(t.response);
            seconds && std::chrono::seconds(*seconds) <= config_.max_retry_after) {
          again.push_back(i);
          wait = std::max<base::Duration>(wait, std::chrono::seconds(*seconds));
          continue;
        }
      }
      results[i] = std::move(t.response);
    }
    if (drop_exec_credential) exec_->Invalidate(*creds->exec);
    for (size_t i : again) ++attempts[i];
    retries_ += again.size();
    if (!again.empty() && wait.count() > 0) clock_.Sleep(wait);
    pending = std::move(again);
  }

  std::vector<base::Result<Response>> out;
  out.reserve(results.size());
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

}  // namespace

base::Result<std::unique_ptr<Transport>> NewHttpTransport(const RestConfig& config,
                                                          base::Clock& clock) {
  GlobalInit();
  if (config.host.empty()) return base::Fail("invalid configuration: no server address (host)");
  auto server = ParseServerUrl(config.host);
  if (!server) {
    return base::Fail("invalid configuration: server address " +
                      base::GoQuote(RedactUrl(config.host)) +
                      " is not an http or https URL of the form scheme://host[:port][/path]");
  }
  if (config.client_cert_data.empty() != config.client_key_data.empty()) {
    return base::Fail(
        "invalid configuration: client certificate and client key must be given together");
  }
  if (!config.token.empty() && (!config.username.empty() || !config.password.empty())) {
    return base::Fail(
        "invalid configuration: username/password or bearer token may be set, but not both");
  }
  // A control character would end the header line and start another one.
  if (!ValidHeaderValue(config.token)) {
    return base::Fail("invalid configuration: the bearer token holds a control character");
  }
  const Impersonation& imp = config.impersonate;
  bool imp_ok = ValidHeaderValue(imp.user) && ValidHeaderValue(imp.uid);
  for (const std::string& g : imp.groups) imp_ok = imp_ok && ValidHeaderValue(g);
  for (const auto& [key, values] : imp.extra) {
    for (const std::string& v : values) imp_ok = imp_ok && ValidHeaderValue(v);
  }
  if (!imp_ok) {
    return base::Fail("invalid configuration: an impersonation value holds a control character");
  }
  if (config.insecure_skip_tls_verify && !config.ca_data.empty()) {
    return base::Fail(
        "invalid configuration: a certificate authority together with "
        "insecure-skip-tls-verify is not allowed");
  }
  return std::unique_ptr<Transport>(new HttpTransport(config, std::move(*server), clock));
}

}  // namespace kube
