// The HTTP transport against stub servers on 127.0.0.1, for the faults a
// real API server does not produce on demand.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/clock.h"
#include "kube/errors.h"
#include "kube/http_transport.h"
#include "kube/log.h"
#include "testing/http_stub.h"
#include "testing/kube_log.h"
#include "testing/scoped_env.h"

namespace kube {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Runs the HTTP transport against real loopback sockets and checks the bytes and headers sent, the
// answers or errors handed back, and the request and retry counts. A typical test builds a
// RestConfig, makes a transport from it and calls Do or DoAll. Stub serves well-formed HTTP,
// RawServer produces resets, stalls and cut answers, and ClosedPort gives refused connections.
// Retry pauses go to a fake clock, so tests assert them instead of waiting, while the connect,
// stall and total time bounds run in real time. This token goes into most configurations, so error
// texts can be searched for a leak.
constexpr const char* kToken = "tok-6f1d2e-secret";

// An HTTP stub on a free loopback port, stopped when the test ends.
using Stub = testing_support::HttpStub;

// A local port that nobody listens on, held while the object lives: the
// socket is bound (to a port the system picks) but not listening, so a
// connect is refused and no other process can take the port meanwhile.
class ClosedPort {
 public:
  // The zeroed address carries port 0, which makes bind pick a free port; getsockname then reads
  // back which one it was.
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Overwrites addr with the bound address. Until this call sin_port is still 0.
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  // A copy would close the same descriptor a second time.
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  // From here on another process may get the port, so the object has to outlive each request that
  // should be refused.
  ~ClosedPort() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A TCP server on 127.0.0.1 that reads each request head and hands the
// connection to `answer` (with the connection's number, from 0). The answer
// may write, stall or shut the connection down (not close it); a connection
// it leaves open stays open, silent, until the server ends. Answers run one after another on the
// server's thread and should watch stopping() when they take their time.
class RawServer {
 public:
  using Answer = std::function<void(RawServer& server, int fd, int n)>;
  // The socket is bound and listening before the constructor returns, so url() works at once and
  // an early connect waits in the backlog until the thread accepts it.
  explicit RawServer(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Comes last because Serve uses the listening descriptor from its first step.
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: raise the flag so a slow answer can leave its loop, shut the listening
  // socket down so a blocked accept returns, join the thread, and then close the connections it
  // collected.
  ~RawServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // After the join nothing else touches open_, which is why the loop below needs no lock.
    thread_.join();
    for (int c : open_) ::close(c);
  }
  // The scheme changes just the text of the URL. The server never speaks TLS, so a client given
  // "https" waits for a handshake that does not come.
  std::string url(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  // Counts accepted connections, whether or not a full request arrived on them, so a test can tell
  // how often the client tried.
  int connections() const { return connections_.load(); }
  // Returns a copy made under the lock, because the server thread writes the field. It is empty
  // until the first connection's head has been read.
  std::string first_request_line() const {
    std::lock_guard<std::mutex> lock(mu_);
    return first_line_;
  }
  bool stopping() const { return stopping_.load(); }
  // MSG_NOSIGNAL turns a write to a client that has hung up into an error return. Without it the
  // SIGPIPE would end the whole test program, for instance when the client gives up on a trickled
  // answer.
  static void Write(int fd, std::string_view data) {
    ssize_t ignored = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    (void)ignored;
  }

 private:
  // Handles one request per connection: after the answer the loop goes back to accept and does not
  // read that connection again.
  void Serve() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      // The normal way out, reached when the destructor shuts the listening socket down.
      if (c < 0) return;
      // The old value numbers the connection, so the first answer sees 0 while connections()
      // already gives 1.
      const int n = connections_++;
      std::string head;
      char buf[4096];
      // A head can arrive in several pieces, so reading goes on until the blank line that ends it.
      // Body bytes that come with the last piece stay in the buffer and are not looked at.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = ::recv(c, buf, sizeof buf, 0);
        // The client closed or the read failed. The answer still runs, with whatever was read. A
        // TLS client ends up here once it gives up, since its handshake holds no blank line.
        if (got <= 0) break;
        head.append(buf, static_cast<size_t>(got));
      }
      // Keeps the request line of the first connection alone; retries do not replace it.
      if (n == 0) {
        std::lock_guard<std::mutex> lock(mu_);
        first_line_ = head.substr(0, head.find("\r\n"));
      }
      // Stored before the answer runs, so the destructor closes it however the answer ends. An
      // answer that closed it too would close the descriptor twice.
      open_.push_back(c);
      answer_(*this, c, n);
    }
  }

  Answer answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  // Atomic because the test's thread sets it while an answer on the server's thread polls it.
  std::atomic<bool> stopping_{false};
  // Guards first_line_. Mutable so that the const accessor can lock it.
  mutable std::mutex mu_;
  std::string first_line_;
  // Filled by the server thread and read by the destructor after the join.
  std::vector<int> open_;
  // Declared last so that the other members exist before the thread can start.
  std::thread thread_;
};

// Answers that never come, for the time bounds.
void NeverAnswer(RawServer&, int, int) {}

// Ends the first `resets` connections without an answer, then answers
// 200 "ok".
RawServer::Answer ResetFirst(int resets) {
  // Connections are numbered from 0, so with resets = 2 numbers 0 and 1 are shut down unanswered
  // and number 2 gets the 200. With 0 each connection is answered, which makes a plain working
  // server.
  return [resets](RawServer&, int fd, int n) {
    if (n >= resets) {
      RawServer::Write(fd,
                       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
                       "Connection: close\r\n\r\nok");
    }
    ::shutdown(fd, SHUT_RDWR);
  };
}

// Sets a bearer token. Tests of exec plugins clear it or start from a bare RestConfig, because a
// configured token keeps the plugin from being run.
RestConfig ConfigFor(const std::string& url) {
  RestConfig cfg;
  cfg.host = url;
  cfg.token = kToken;
  cfg.program_name = "kube-test";
  cfg.program_version = "v9.9.9";
  return cfg;
}

// Uses EXPECT because ASSERT returns without a value and so cannot be used in a function that
// returns one. The error text is evaluated only when the check fails.
std::unique_ptr<Transport> MakeTransport(const RestConfig& cfg, base::Clock& clock) {
  auto t = NewHttpTransport(cfg, clock);
  EXPECT_TRUE(t.has_value()) << t.error().Message();
  return std::move(*t);
}

using LogCapture = testing_support::KubeLogCapture;

// Answers GET `path` with {} and keeps the Authorization header of the
// latest request in `auth`.
void RecordAuthorization(Stub& stub, const std::string& path, std::string& auth) {
  // The handler keeps a reference to the caller's string and writes it on a stub thread. Tests
  // read it after Do has returned, when the answer has already been sent.
  stub.server().Get(path, [&auth](const httplib::Request& req, httplib::Response& res) {
    auth = req.get_header_value("Authorization");
    res.set_content("{}", "application/json");
  });
}

// Leaves the method at the default of Request, which is GET, as the stub's Get routes and the
// error texts below show.
Request Get(std::string path) {
  Request r;
  r.path = std::move(path);
  return r;
}

// Sets the content type along with the body; the first test checks that both arrive.
Request Post(std::string path, std::string body) {
  Request r;
  r.method = "POST";
  r.path = std::move(path);
  r.body = std::move(body);
  r.content_type = "application/json";
  return r;
}

// The handler copies what it saw into locals, and the checks run after Do has returned. The answer
// uses status 201 and a header of its own to show that both are passed on unchanged, and that
// header names are looked up without regard to case.
TEST(HttpTransport, SendsAuthUserAgentAndBodyAndReturnsHeaders) {
  Stub stub;
  httplib::Headers seen;
  std::string seen_body, seen_method;
  stub.server().Post("/api/v1/namespaces/a/configmaps",
                     [&](const httplib::Request& req, httplib::Response& res) {
                       seen = req.headers;
                       seen_body = req.body;
                       seen_method = req.method;
                       res.set_header("X-Answer", "42");
                       res.set_content(R"({"kind":"ConfigMap"})", "application/json");
                       res.status = 201;
                     });
  base::FakeClock clock;
  auto t = MakeTransport(ConfigFor(stub.url()), clock);
  auto r = t->Do(Post("/api/v1/namespaces/a/configmaps", R"({"a":1})"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"kind":"ConfigMap"})");
  EXPECT_EQ(r->Header("x-answer"), "42");
  EXPECT_EQ(r->Header("X-ANSWER"), "42");
  EXPECT_EQ(r->Header("absent"), "");
  EXPECT_EQ(seen_method, "POST");
  EXPECT_EQ(seen_body, R"({"a":1})");
  // Gives an empty string for a header that was not sent, so a missing one shows up as a plain
  // mismatch.
  auto header = [&](const char* name) {
    auto it = seen.find(name);
    return it == seen.end() ? std::string() : it->second;
  };
  EXPECT_EQ(header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(header("User-Agent"),
            "kube-test/v9.9.9 (linux/" + std::string(Architecture()) + ") kubeclient");
  EXPECT_EQ(header("Content-Type"), "application/json");
  EXPECT_EQ(header("Accept"), "application/json");
  EXPECT_EQ(t->Stats().requests, 1u);
  EXPECT_EQ(t->Stats().retries, 0u);
}

TEST(HttpTransport, KeepsOneConnectionAcrossRequests) {
  Stub stub;
  // The client's port, as the server sees it, identifies the connection. One distinct port after
  // three requests means the connection was reused.
  std::set<int> client_ports;
  stub.server().Get("/x", [&](const httplib::Request& req, httplib::Response& res) {
    client_ports.insert(req.remote_port);
    res.set_content("{}", "application/json");
  });
  base::FakeClock clock;
  auto t = MakeTransport(ConfigFor(stub.url()), clock);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t->Do(Get("/x")).has_value());
  EXPECT_EQ(client_ports.size(), 1u);
  EXPECT_EQ(t->Stats().requests, 3u);
}

TEST(HttpTransport, SendsBasicAuthWhenConfigured) {
  Stub stub;
  std::string auth;
  RecordAuthorization(stub, "/version", auth);
  RestConfig cfg = ConfigFor(stub.url());
  // Has to go: a token together with a password is refused when the transport is made.
  cfg.token.clear();
  cfg.username = "admin";
  cfg.password = "pw";
  base::FakeClock clock;
  ASSERT_TRUE(MakeTransport(cfg, clock)->Do(Get("/version")).has_value());
  EXPECT_EQ(auth, "Basic YWRtaW46cHc=");
}

TEST(HttpTransport, RetriesThrottledAndUnavailableAnswersAfterRetryAfter) {
  struct Case {
    int status;
    std::string retry_after;  // empty: no header
    int failures;             // answers before the success
    // The pauses the fake clock has to have recorded. The "0" row is retried and succeeds, yet
    // expects none.
    std::vector<base::Duration> sleeps;
    int final_status;
  };
  // The rows around a minute fix the bound as inclusive: 60 is waited for and 61 is not. The
  // twenty-digit value does not fit in 64 bits and has to end the retries as well, not wrap round
  // to a short pause.
  const Case cases[] = {
      {429, "3", 2, {seconds(3), seconds(3)}, 200},
      {500, "1", 1, {seconds(1)}, 200},
      {503, "0", 1, {}, 200},
      // Without an integer Retry-After the answer is the caller's.
      {500, "", 1, {}, 500},
      {429, "", 1, {}, 429},
      {503, "Fri, 31 Dec 1999 23:59:59 GMT", 1, {}, 503},
      {429, "-5", 1, {}, 429},
      // A pause beyond the bound (a minute) ends the retries at once.
      {429, "60", 1, {seconds(60)}, 200},
      {429, "61", 1, {}, 429},
      {503, "3600", 1, {}, 503},
      {429, "99999999999999999999", 1, {}, 429},
      // Other codes are never retried.
      {404, "1", 1, {}, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " Retry-After " + c.retry_after);
    // The stub, the counters and the clock are new for each row, so counts and pauses do not carry
    // over.
    Stub stub;
    std::atomic<int> calls{0};
    std::vector<std::string> bodies;
    stub.server().Post("/x", [&](const httplib::Request& req, httplib::Response& res) {
      bodies.push_back(req.body);
      // With failures = 2, calls 0 and 1 get the error and call 2 succeeds.
      if (calls++ < c.failures) {
        res.status = c.status;
        if (!c.retry_after.empty()) res.set_header("Retry-After", c.retry_after);
        res.set_content("busy", "text/plain");
        return;
      }
      res.set_content("done", "text/plain");
    });
    base::FakeClock clock;
    auto t = MakeTransport(ConfigFor(stub.url()), clock);
    // A POST on purpose: an answer with Retry-After is retried even for a write, unlike a
    // connection that was reset.
    auto r = t->Do(Post("/x", "payload"));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status, c.final_status);
    EXPECT_EQ(clock.Sleeps(), c.sleeps);
    // A row that ends in 200 needed its failures plus the final success, so {429, "3", 2} gives 3
    // requests and 2 retries. A row that ends in another status was sent once.
    const uint64_t sent = c.final_status == 200 ? c.failures + 1 : 1;
    EXPECT_EQ(t->Stats().requests, sent);
    EXPECT_EQ(t->Stats().retries, sent - 1);
    // Each attempt has to carry the whole body again.
    for (const std::string& b : bodies) EXPECT_EQ(b, "payload");
  }
}

// The server never recovers. The default limit of ten retries gives 11 calls with 10 pauses of 2
// seconds between them, and the last 429 comes back as an ordinary response, which
// ErrorFromResponse turns into an error.
TEST(HttpTransport, GivesUpAfterTenRetries) {
  Stub stub;
  std::atomic<int> calls{0};
  stub.server().Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++calls;
    res.status = 429;
    res.set_header("Retry-After", "2");
  });
  base::FakeClock clock;
  auto t = MakeTransport(ConfigFor(stub.url()), clock);
  auto r = t->Do(Get("/x"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(calls.load(), 11);
  EXPECT_EQ(clock.Sleeps(), std::vector<base::Duration>(10, seconds(2)));
  EXPECT_TRUE(IsTooManyRequests(ErrorFromResponse(*r)));
}

TEST(HttpTransport, AnswerBodyLargerThanTheLimitFailsTheRequest) {
  Stub stub;
  stub.server().Get("/x", [&](const httplib::Request& req, httplib::Response& res) {
    // The query parameter sets the size of the body, so one route serves both sides of the limit.
    res.set_content(std::string(std::stoul(req.get_param_value("n")), 'a'), "text/plain");
  });
  base::FakeClock clock;
  RestConfig config = ConfigFor(stub.url());
  // The limit is inclusive: a body of exactly 1000 bytes passes.
  config.max_response_bytes = 1000;
  auto t = MakeTransport(config, clock);
  auto fits = t->Do(Get("/x?n=1000"));
  ASSERT_TRUE(fits.has_value()) << fits.error().Message();
  EXPECT_EQ(fits->body.size(), 1000u);
  auto big = t->Do(Get("/x?n=100000"));
  ASSERT_FALSE(big.has_value());
  EXPECT_THAT(big.error().Message(), HasSubstr("the answer is larger than 1000 bytes"));
  // An answer that is too large is not retried, so no pause is recorded.
  EXPECT_TRUE(clock.Sleeps().empty());
}

TEST(HttpTransport, ErrorBodyThatIsNotJsonBecomesAnInternalError) {
  Stub stub;
  stub.server().Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("<html>proxy exploded</html>", "text/html");
  });
  base::FakeClock clock;
  // A 500 without Retry-After comes back after the first attempt, as a response and not as an
  // error.
  auto r = MakeTransport(ConfigFor(stub.url()), clock)->Do(Get("/x"));
  ASSERT_TRUE(r.has_value());
  // The verb, resource and name passed here form the "(get pods p)" at the end of the message. The
  // body is not JSON, so its text is quoted in the message instead.
  base::Error err = ErrorFromResponse(*r, "GET", {"", "pods"}, "p");
  EXPECT_TRUE(IsInternalError(err));
  EXPECT_EQ(err.Message(),
            "an error on the server (\"<html>proxy exploded</html>\") has prevented the request "
            "from succeeding (get pods p)");
}

TEST(HttpTransport, ResetConnectionIsRetriedForGetOnly) {
  {
    // Connections 0 and 1 are cut without an answer and number 2 succeeds, which gives three
    // connections, two retries and a pause of one second before each retry.
    RawServer server(ResetFirst(2));
    base::FakeClock clock;
    auto t = MakeTransport(ConfigFor(server.url()), clock);
    auto r = t->Do(Get("/api"));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(server.connections(), 3);
    EXPECT_EQ(clock.Sleeps(), (std::vector<base::Duration>{seconds(1), seconds(1)}));
    EXPECT_EQ(t->Stats().retries, 2u);
  }
  {
    RawServer server(ResetFirst(1));
    base::FakeClock clock;
    auto t = MakeTransport(ConfigFor(server.url()), clock);
    // The server may have acted on a POST before the connection broke, so sending it again could
    // do the work twice. One connection and no pause show that it was not.
    auto r = t->Do(Post("/api/v1/namespaces", "{}"));
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(),
                HasSubstr("Post \"" + server.url() + "/api/v1/namespaces\": "));
    EXPECT_THAT(r.error().Message(), Not(HasSubstr(kToken)));
    EXPECT_EQ(server.connections(), 1);
    EXPECT_TRUE(clock.Sleeps().empty());
  }
}

TEST(HttpTransport, GetResetOnEveryAttemptGivesUpAfterTheRetryLimit) {
  // Far more resets than the retry limit allows, so no attempt gets an answer.
  RawServer server(ResetFirst(1000));
  base::FakeClock clock;
  RestConfig cfg = ConfigFor(server.url());
  // Three retries after the first attempt give the 4 connections checked below. With no response
  // to hand back the result is an error, unlike a 429 that lasts through all its retries.
  cfg.max_retries = 3;
  auto t = MakeTransport(cfg, clock);
  auto r = t->Do(Get("/api"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("Get \"" + server.url() + "/api\": "));
  EXPECT_EQ(server.connections(), 4);
  EXPECT_EQ(clock.Sleeps(), std::vector<base::Duration>(3, seconds(1)));
  EXPECT_EQ(t->Stats().retries, 3u);
}

TEST(HttpTransport, ServerPathPrefixIsKeptOnEveryRequest) {
  Stub stub;
  // The two requests of a DoAll round may be handled on different stub threads, which both append
  // to paths.
  std::mutex mu;
  std::vector<std::string> paths;
  stub.server().Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    paths.push_back(req.path);
    res.set_content("{}", "application/json");
  });
  base::FakeClock clock;
  // With and without a trailing slash the result has to be the same, with no doubled slash in the
  // joined path.
  for (const char* suffix : {"/k8s/east", "/k8s/east/"}) {
    paths.clear();
    auto t = MakeTransport(ConfigFor(stub.url() + suffix), clock);
    ASSERT_TRUE(t->Do(Get("/api")).has_value());
    // A round's requests run at once and may arrive in any order.
    const Request both[] = {Get("/apis"), Get("/api/v1/namespaces/n/pods?limit=1")};
    for (const auto& r : t->DoAll(both)) ASSERT_TRUE(r.has_value());
    std::lock_guard<std::mutex> lock(mu);
    // The stub reports the path without its query, so "?limit=1" is absent from the expected
    // values.
    EXPECT_THAT(paths, UnorderedElementsAre("/k8s/east/api", "/k8s/east/apis",
                                            "/k8s/east/api/v1/namespaces/n/pods"));
  }
}

// The time bounds are real time, as curl measures them; the tests set them
// short instead of waiting for the defaults.
TEST(HttpTransport, ServerThatNeverAnswersFailsTheRequestWithATimeout) {
  struct Case {
    std::string name;
    RawServer::Answer answer;
    const char* scheme;
    std::string error;
  };
  // The three bounds differ, so each row runs into one of its own: silence ends at the stall
  // bound, before or in the middle of the body, an unfinished handshake at the connect bound, and
  // a steady trickle at the bound on the whole request.
  const Case cases[] = {
      {"accepts and never answers", NeverAnswer, "http",
       "timed out: the server sent nothing for 1s"},
      {"answers the head and stalls the body",
       [](RawServer&, int fd, int) {
         RawServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"kind\":");
       },
       "http", "timed out: the server sent nothing for 1s"},
      // Over TLS the handshake never ends: the connect bound applies.
      {"never completes the TLS handshake", NeverAnswer, "https",
       "timed out connecting to the server: "},
      {"trickles one byte at a time",
       [](RawServer& server, int fd, int) {
         // Promises 1000 bytes while the loop sends at most 100, so the answer can never be
         // complete.
         RawServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
         // A byte every 100 ms keeps the 1 second stall bound from being reached, and the 2 second
         // total ends the request. The loop could run for about 10 seconds, so it polls stopping()
         // to keep the destructor from waiting that long.
         for (int i = 0; i < 100 && !server.stopping(); ++i) {
           RawServer::Write(fd, "a");
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
         }
       },
       "http", "timed out: no complete answer within 2s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.answer);
    RestConfig cfg = ConfigFor(server.url(c.scheme));
    // Real waiting time, kept short and ordered: half a second to connect, one second of silence,
    // two seconds in total.
    cfg.connect_timeout = std::chrono::milliseconds(500);
    cfg.stall_timeout = std::chrono::seconds(1);
    cfg.timeout = std::chrono::seconds(2);
    // The fake clock does not drive these bounds. It is here to show that no retry pause was
    // taken.
    base::FakeClock clock;
    auto t = MakeTransport(cfg, clock);
    auto r = t->Do(Get("/api/v1/namespaces/a/secrets/s"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsRequestTimeout(r.error()));
    EXPECT_THAT(r.error().Message(),
                HasSubstr("Get \"" + server.url(c.scheme) + "/api/v1/namespaces/a/secrets/s\": "));
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    EXPECT_THAT(r.error().Message(), Not(HasSubstr(kToken)));
    // A request that ran out of time is not sent again.
    EXPECT_EQ(server.connections(), 1);
    EXPECT_TRUE(clock.Sleeps().empty());
  }
}

TEST(HttpTransport, RequestMayAskForAShorterCeiling) {
  RawServer server(NeverAnswer);
  RestConfig cfg = ConfigFor(server.url());
  // Both configured bounds are far longer than the request's own 300 ms, so an early end with
  // "within 300ms" in the message can come only from the request.
  cfg.stall_timeout = std::chrono::seconds(30);
  cfg.timeout = std::chrono::seconds(30);
  base::FakeClock clock;
  auto t = MakeTransport(cfg, clock);
  Request req = Post("/api/v1/namespaces/a/configmaps", "{}");
  req.timeout = std::chrono::milliseconds(300);
  auto r = t->Do(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsRequestTimeout(r.error()));
  EXPECT_THAT(r.error().Message(), HasSubstr("timed out: no complete answer within 300ms"));
}

TEST(HttpTransport, DefaultsBoundEveryRequest) {
  RestConfig cfg;
  EXPECT_EQ(cfg.connect_timeout, std::chrono::seconds(30));
  EXPECT_EQ(cfg.stall_timeout, std::chrono::seconds(45));
  // The total bound is checked for being set at all, not for its length, so that default can
  // change freely.
  EXPECT_GT(cfg.timeout.count(), 0);
  EXPECT_EQ(cfg.max_retry_after, std::chrono::seconds(60));
}

TEST(HttpTransport, GetCutShortMidBodyIsRetried) {
  RawServer server([](RawServer&, int fd, int n) {
    // The first answer promises 100 bytes and ends after a few, so the client sees a cut body. The
    // second connection gets a complete one.
    if (n == 0) {
      RawServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"kind\":");
    } else {
      RawServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    }
    ::shutdown(fd, SHUT_RDWR);
  });
  base::FakeClock clock;
  auto t = MakeTransport(ConfigFor(server.url()), clock);
  auto r = t->Do(Get("/api"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->body, "{}");
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(t->Stats().retries, 1u);

  // A write cut short is not sent again: it may have been carried out.
  RawServer once([](RawServer&, int fd, int) {
    RawServer::Write(fd, "HTTP/1.1 201 Created\r\nContent-Length: 100\r\n\r\n{");
    ::shutdown(fd, SHUT_RDWR);
  });
  // The 201 line had already arrived when the body was cut, so a second POST could create the
  // object twice.
  auto post = MakeTransport(ConfigFor(once.url()), clock)->Do(Post("/api/v1/namespaces", "{}"));
  ASSERT_FALSE(post.has_value());
  EXPECT_EQ(once.connections(), 1);
}

TEST(HttpTransport, GoesThroughTheConfiguredProxy) {
  // With 0 resets it answers each connection itself and forwards nothing.
  RawServer proxy(ResetFirst(0));
  // Names under .invalid are reserved and never resolve, so a 200 can only have come through the
  // proxy.
  RestConfig cfg = ConfigFor("http://kube.invalid:6443");
  cfg.proxy_url = proxy.url();
  base::FakeClock clock;
  auto r = MakeTransport(cfg, clock)->Do(Get("/api"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  // A plain HTTP proxy is given the whole URL in the request line, where a server would get just
  // the path.
  EXPECT_EQ(proxy.first_request_line(), "GET http://kube.invalid:6443/api HTTP/1.1");

  // A proxy that cannot be reached is named, without its password.
  ClosedPort closed;
  const std::string dead = closed.url();
  cfg.proxy_url = "http://user:proxy-pw-secret@" + dead.substr(7);
  auto failed = MakeTransport(cfg, clock)->Do(Get("/api"));
  ASSERT_FALSE(failed.has_value());
  // The whole user part is masked, the name as well as the password.
  EXPECT_THAT(failed.error().Message(), HasSubstr("(proxy http://xxxxx@127.0.0.1:"));
  EXPECT_THAT(failed.error().Message(), Not(HasSubstr("proxy-pw-secret")));
  EXPECT_THAT(failed.error().Message(), Not(HasSubstr(kToken)));
}

// Without a proxy in the kubeconfig, the one the environment names is used
// (http_proxy for http, HTTPS_PROXY for https, as kubectl does) unless
// NO_PROXY lists the server.
TEST(HttpTransport, TakesTheProxyFromTheEnvironmentUnlessTheServerIsExcluded) {
  struct Case {
    const char* no_proxy;  // nullptr: unset
    bool via_proxy;
  };
  // "example.com" does not match the server and leaves the proxy in use; the server's own address
  // and "*" both turn it off.
  for (const Case& c : {Case{nullptr, true}, Case{"example.com", true}, Case{"127.0.0.1", false},
                        Case{"*", false}}) {
    SCOPED_TRACE(c.no_proxy ? c.no_proxy : "NO_PROXY unset");
    // Two working servers, so the connection counts tell which way the request went. Either one
    // would give a 200.
    RawServer proxy(ResetFirst(0));
    RawServer server(ResetFirst(0));
    const std::optional<std::string> no_proxy =
        c.no_proxy ? std::optional<std::string>(c.no_proxy) : std::nullopt;
    testing_support::ScopedEnv env;
    // Both spellings get the same value or are both unset, so a setting from the machine that runs
    // the tests cannot decide the outcome.
    env.Set("http_proxy", proxy.url()).Set("no_proxy", no_proxy).Set("NO_PROXY", no_proxy);
    // Cleared for the same reason: a proxy set on the machine could otherwise take the request.
    for (const char* other : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
      env.Set(other, std::nullopt);
    }
    base::FakeClock clock;
    auto r = MakeTransport(ConfigFor(server.url()), clock)->Do(Get("/api"));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(proxy.connections(), c.via_proxy ? 1 : 0);
    EXPECT_EQ(server.connections(), c.via_proxy ? 0 : 1);
    if (c.via_proxy) {
      EXPECT_EQ(proxy.first_request_line(), "GET " + server.url() + "/api HTTP/1.1");
    }
  }
}

// Answers are asked for compressed (a list of a large namespace shrinks
// several times) and handed on decoded.
TEST(HttpTransport, AsksForCompressedAnswersAndDecodesThem) {
  std::string list = R"({"kind":"ConfigMapList","items":[)";
  // Two hundred near-identical items make a body that compresses well.
  for (int i = 0; i < 200; ++i) {
    list += (i == 0 ? "" : ",") + std::string(R"({"metadata":{"name":"settings-)") +
            std::to_string(i) + R"("},"data":{"level":"info"}})";
  }
  list += "]}";
  Stub stub;
  std::string accepted;
  stub.server().Get("/api/v1/configmaps", [&](const httplib::Request& req, httplib::Response& res) {
    accepted = req.get_header_value("Accept-Encoding");
    res.set_content(list, "application/json");  // compressed by the stub when asked
  });
  base::FakeClock clock;
  auto r = MakeTransport(ConfigFor(stub.url()), clock)->Do(Get("/api/v1/configmaps"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_THAT(accepted, HasSubstr("gzip"));
  // Proves that the answer really was compressed. Without this check a plain body would pass the
  // comparison below too.
  EXPECT_NE(r->Header("content-encoding"), "");
  EXPECT_EQ(r->body, list);
}

TEST(HttpTransport, ConnectionFailureNamesTheRequestButNotTheToken) {
  // Kept until the end of the test so that the port stays refused.
  ClosedPort closed;
  const std::string url = closed.url();
  base::FakeClock clock;
  RestConfig cfg = ConfigFor(url);
  cfg.proxy_url.clear();
  // The query has to appear in the error as it was sent.
  auto r = MakeTransport(cfg, clock)->Do(Get("/api?timeout=1s"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("Get \"" + url + "/api?timeout=1s\": "));
  EXPECT_THAT(r.error().Message(), Not(HasSubstr(kToken)));
}

TEST(HttpTransport, DoAllReturnsResultsInRequestOrder) {
  Stub stub;
  // The captured number decides the answer, so each body names the request it belongs to.
  stub.server().Get(R"(/item/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.matches[1] == "3") {
      res.status = 404;
      return;
    }
    res.set_content("item " + std::string(req.matches[1]), "text/plain");
  });
  base::FakeClock clock;
  auto t = MakeTransport(ConfigFor(stub.url()), clock);
  std::vector<Request> requests;
  for (int i = 0; i < 6; ++i) requests.push_back(Get("/item/" + std::to_string(i)));
  auto results = t->DoAll(requests);
  ASSERT_EQ(results.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    // The 404 of item 3 is a result with a status, not an error, and does not disturb the other
    // slots.
    ASSERT_TRUE(results[i].has_value()) << results[i].error().Message();
    if (i == 3) {
      EXPECT_EQ(results[i]->status, 404);
    } else {
      // Slot i has to hold item i, whatever order the answers came in.
      EXPECT_EQ(results[i]->body, "item " + std::to_string(i));
    }
  }
  EXPECT_EQ(t->Stats().requests, 6u);
  // An empty round gives an empty result.
  EXPECT_TRUE(t->DoAll({}).empty());
}

TEST(HttpTransport, ServerWarningsAreLoggedOnce) {
  Stub stub;
  stub.server().Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    // A Warning header holds a code, an agent (here "-") and a quoted text. The log is expected to
    // hold just the text, with \" turned back into a plain quote.
    res.set_header("Warning", R"(299 - "batch/v1beta1 CronJob is deprecated \"soon\"")");
    res.set_content("{}", "application/json");
  });
  // Set up before the requests so that it sees the first warning.
  LogCapture log;
  base::FakeClock clock;
  auto t = MakeTransport(ConfigFor(stub.url()), clock);
  ASSERT_TRUE(t->Do(Get("/x")).has_value());
  // The same transport gets the same warning again and adds no second line.
  ASSERT_TRUE(t->Do(Get("/x")).has_value());
  EXPECT_THAT(log.lines(), ElementsAre("Warning: batch/v1beta1 CronJob is deprecated \"soon\""));
}

// A directory of its own for one test, removed with its contents when the object goes. Plugin
// scripts, their counters and token files live here.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer ending in
    // them.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kubet-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Writing to an existing name replaces its content, which the token file test uses to change the
  // token. Returns the full path.
  std::string Write(const std::string& name, const std::string& text, bool exec = false) {
    std::string p = path_ + "/" + name;
    // The unnamed stream is closed at the end of the statement, so the text is on disk before the
    // mode is changed or the script is run.
    std::ofstream(p) << text;
    if (exec) ::chmod(p.c_str(), 0755);
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An exec plugin (client.authentication.k8s.io/v1, never interactive):
// a shell script of the lines `body`.
ExecConfig Plugin(TempDir& dir, const std::string& body) {
  ExecConfig exec;
  exec.api_version = "client.authentication.k8s.io/v1";
  exec.interactive_mode = "Never";
  exec.command = dir.Write("plugin.sh", "#!/bin/sh\n" + body, true);
  return exec;
}

// The script line that prints an ExecCredential with `token` (inside single
// quotes of the shell).
std::string PrintCredential(const std::string& token) {
  // The JSON stands in single shell quotes, so a token can close them to have a variable expanded:
  // exec-'$n' ends the quotes, inserts the value of n and opens them again.
  return "echo '{\"apiVersion\":\"client.authentication.k8s.io/v1\","
         "\"kind\":\"ExecCredential\",\"status\":{\"token\":\"" +
         token + "\"}}'\n";
}

TEST(HttpTransport, ExecCredentialIsRenewedAfterA401) {
  TempDir dir;
  // Each run of the plugin is a new process, so the number of runs has to be kept in a file.
  const std::string count = dir.path() + "/count";
  RestConfig cfg;
  // On the first run the file is absent, so 0 + 1 gives the token exec-1. The next run reads 1 and
  // prints exec-2.
  const ExecConfig exec =
      Plugin(dir, "n=$(($(cat " + count + " 2>/dev/null || echo 0) + 1))\n" + "echo $n > " + count +
                      "\n" + PrintCredential("exec-'$n'"));
  Stub stub;
  std::vector<std::string> auths;
  stub.server().Get("/x", [&](const httplib::Request& req, httplib::Response& res) {
    auths.push_back(req.get_header_value("Authorization"));
    // Accepts the second token alone, so success needs exactly one renewal.
    res.status = auths.back() == "Bearer exec-2" ? 200 : 401;
  });
  cfg.host = stub.url();
  cfg.exec = exec;
  base::FakeClock clock;
  auto t = MakeTransport(cfg, clock);
  auto r = t->Do(Get("/x"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  // The refused request is sent again with the new token inside the same Do call, and the caller
  // never sees the 401.
  EXPECT_THAT(auths, ElementsAre("Bearer exec-1", "Bearer exec-2"));
  // The renewed credential is kept.
  ASSERT_TRUE(t->Do(Get("/x")).has_value());
  // Another run of the plugin would have sent exec-3.
  EXPECT_EQ(auths.back(), "Bearer exec-2");
}

TEST(HttpTransport, SecondRefusalOfARenewedExecCredentialIsReturned) {
  TempDir dir;
  const std::string count = dir.path() + "/count";
  // Appends a line per run and prints the same token each time, so a renewal cannot help.
  const ExecConfig exec = Plugin(dir, "echo x >> " + count + "\n" + PrintCredential("exec"));
  Stub stub;
  std::atomic<int> calls{0};
  stub.server().Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++calls;
    res.status = 401;
  });
  RestConfig cfg;
  cfg.host = stub.url();
  cfg.exec = exec;
  base::FakeClock clock;
  auto r = MakeTransport(cfg, clock)->Do(Get("/x"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 401);
  // One renewal and one more attempt, then the 401 goes to the caller. Trying for as long as the
  // server refuses would never end here.
  EXPECT_EQ(calls.load(), 2);
  std::ifstream in(count);
  // The extra parentheses keep this from being parsed as the declaration of a function.
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Two lines mean two runs: the first credential and its one renewal.
  EXPECT_EQ(all, "x\nx\n");
  EXPECT_TRUE(clock.Sleeps().empty());
}

TEST(HttpTransport, FailedExecPluginFailsEveryRequestOfTheRound) {
  TempDir dir;
  const ExecConfig exec = Plugin(dir, "echo 'no login' >&2\nexit 3\n");
  Stub stub;
  std::atomic<int> calls{0};
  // Matches each path, so a request that slipped out without credentials would be counted.
  stub.server().Get(R"(/.*)", [&](const httplib::Request&, httplib::Response&) { ++calls; });
  RestConfig cfg;
  cfg.host = stub.url();
  cfg.exec = exec;
  base::FakeClock clock;
  // Three requests depend on one credential. Each slot has to carry the failure, so a caller that
  // looks at any one of them learns of it.
  const Request round[] = {Get("/a"), Get("/b"), Get("/c")};
  auto results = MakeTransport(cfg, clock)->DoAll(round);
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    // Compared as a whole: the message gives the exit code and leaves out what the plugin wrote to
    // stderr.
    EXPECT_EQ(r.error().Message(),
              "getting credentials: exec plugin \"" + exec.command + "\" failed with exit code 3");
  }
  EXPECT_EQ(calls.load(), 0);
}

// A token file is read again after a minute; while it cannot be read the
// last token stays in use and that is said once.
TEST(HttpTransport, TokenFileIsReadAgainAfterAMinuteAndKeptWhenUnreadable) {
  TempDir dir;
  const std::string file = dir.Write("token", "first\n");
  Stub stub;
  std::string auth;
  RecordAuthorization(stub, "/x", auth);
  RestConfig cfg = ConfigFor(stub.url());
  cfg.token = "first";
  cfg.token_file = file;
  base::FakeClock clock;
  LogCapture log;
  auto t = MakeTransport(cfg, clock);
  // The file changes before the first request, yet the configured token is still sent, because the
  // file is not read again until a minute has passed.
  dir.Write("token", "second\n");
  ASSERT_TRUE(t->Do(Get("/x")).has_value());
  EXPECT_EQ(auth, "Bearer first");
  // Just past the minute. The file ends with a line break that the expected header does not have,
  // so it is trimmed.
  clock.Advance(std::chrono::seconds(61));
  ASSERT_TRUE(t->Do(Get("/x")).has_value());
  EXPECT_EQ(auth, "Bearer second");

  std::filesystem::remove(file);
  // Three further readings fail, a minute apart. Each request still goes out with the last token,
  // and the log holds one line, not three.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(std::chrono::seconds(61));
    ASSERT_TRUE(t->Do(Get("/x")).has_value());
    EXPECT_EQ(auth, "Bearer second");
  }
  EXPECT_THAT(log.lines(),
              ElementsAre("cannot re-read token file " + file + ", using the last token"));
  // Once readable again, the new token is taken.
  dir.Write("token", "third\n");
  // A failed reading does not stop later ones.
  clock.Advance(std::chrono::seconds(61));
  ASSERT_TRUE(t->Do(Get("/x")).has_value());
  EXPECT_EQ(auth, "Bearer third");
}

TEST(HttpTransport, SendsImpersonationHeaders) {
  Stub stub;
  httplib::Headers seen;
  stub.server().Get("/x", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req.headers;
    res.set_content("{}", "application/json");
  });
  RestConfig cfg = ConfigFor(stub.url());
  cfg.impersonate.user = "jane";
  cfg.impersonate.uid = "u-1";
  cfg.impersonate.groups = {"devs", "system:authenticated"};
  // The key holds a slash, a space and a percent sign, none of which may stand in a header name.
  // They are sent as %2F, %20 and %25.
  cfg.impersonate.extra = {{"scopes.example.com/a b%", {"view", "edit"}}};
  base::FakeClock clock;
  ASSERT_TRUE(MakeTransport(cfg, clock)->Do(Get("/x")).has_value());
  auto values = [&](const char* name) {
    std::vector<std::string> out;
    // Groups and extra values are sent as one header for each value, so every header of the name
    // has to be collected.
    auto [b, e] = seen.equal_range(name);
    for (auto it = b; it != e; ++it) out.push_back(it->second);
    return out;
  };
  EXPECT_THAT(values("Impersonate-User"), ElementsAre("jane"));
  EXPECT_THAT(values("Impersonate-Uid"), ElementsAre("u-1"));
  EXPECT_THAT(values("Impersonate-Group"), ElementsAre("devs", "system:authenticated"));
  EXPECT_THAT(values("Impersonate-Extra-scopes.example.com%2Fa%20b%25"),
              ElementsAre("view", "edit"));
}

TEST(HttpTransport, ExecPluginIsNotRunWhenTheUserHasOtherCredentials) {
  TempDir dir;
  const std::string ran = dir.path() + "/ran";
  // The script leaves a file behind when it runs, which shows a run even if its token were never
  // used.
  const ExecConfig exec = Plugin(dir, "touch " + ran + "\n" + PrintCredential("exec"));
  Stub stub;
  std::string auth;
  RecordAuthorization(stub, "/x", auth);
  RestConfig with_token = ConfigFor(stub.url());
  with_token.exec = exec;
  // Copied from the configuration above, so it has the plugin as well as the password.
  RestConfig with_password = with_token;
  with_password.token.clear();
  with_password.username = "admin";
  with_password.password = "pw";
  base::FakeClock clock;
  ASSERT_TRUE(MakeTransport(with_token, clock)->Do(Get("/x")).has_value());
  EXPECT_EQ(auth, std::string("Bearer ") + kToken);
  ASSERT_TRUE(MakeTransport(with_password, clock)->Do(Get("/x")).has_value());
  EXPECT_EQ(auth, "Basic YWRtaW46cHc=");
  // Checked before the next part, where the same plugin is meant to run.
  EXPECT_FALSE(std::filesystem::exists(ran));

  // The counterpart: with no other credential the same script is used, so the checks above did not
  // pass because of a broken plugin.
  RestConfig plugin_only = ConfigFor(stub.url());
  plugin_only.token.clear();
  plugin_only.exec = exec;
  ASSERT_TRUE(MakeTransport(plugin_only, clock)->Do(Get("/x")).has_value());
  EXPECT_EQ(auth, "Bearer exec");
}

TEST(HttpTransport, CredentialsWithAControlCharacterNeverReachAHeader) {
  // A CR LF pair would start a new header line. A lone line feed and the DEL character are refused
  // in the same way.
  for (const char* bad : {"s3cr3t\r\nX-Evil: 1", "s3cr3t\nen", "s3cr3t\x7f"}) {
    RestConfig cfg = ConfigFor("https://h");
    cfg.token = bad;
    // Fails while the transport is being made, so the host is never contacted.
    auto t = NewHttpTransport(cfg);
    ASSERT_FALSE(t.has_value());
    EXPECT_THAT(t.error().Message(), HasSubstr("bearer token holds a control character"));
    // The message names the kind of credential and leaves out its value.
    EXPECT_THAT(t.error().Message(), Not(HasSubstr("s3cr3t")));
  }
  RestConfig imp = ConfigFor("https://h");
  // The bad value is second in the list, so checking just the first group would let it through.
  imp.impersonate.groups = {"ok", "bad\r\nX-Evil: 1"};
  EXPECT_FALSE(NewHttpTransport(imp).has_value());

  // A plugin's token is checked when it arrives.
  TempDir dir;
  // printf, not echo: dash's echo would turn the escapes into line ends.
  const ExecConfig exec =
      Plugin(dir,
             "printf '%s' '{\"apiVersion\":\"client.authentication.k8s.io/v1\","
             "\"kind\":\"ExecCredential\",\"status\":{\"token\":\"a\\r\\nb\"}}'\n");
  Stub stub;
  int calls = 0;
  stub.server().Get("/x", [&](const httplib::Request&, httplib::Response&) { ++calls; });
  RestConfig cfg;
  cfg.host = stub.url();
  cfg.exec = exec;
  base::FakeClock clock;
  // The script prints the escapes \r and \n, which become real control characters when the JSON is
  // parsed. The token is not known until the plugin has run, so the error comes from Do and not
  // from making the transport.
  auto r = MakeTransport(cfg, clock)->Do(Get("/x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("token holds a control character"));
  // The request has to be dropped, not sent without the token.
  EXPECT_EQ(calls, 0);
}

TEST(HttpTransport, RefusesConfigurationsThatCannotWork) {
  struct Case {
    RestConfig cfg;
    std::string error;
  };
  RestConfig no_host;
  RestConfig bad_scheme;
  bad_scheme.host = "ftp://h";
  RestConfig with_password;
  // Puts the token where a URL holds its password, so the check at the end of the loop covers the
  // address quoted in the error.
  with_password.host = std::string("https://admin:") + kToken + "@h";
  RestConfig cert_only;
  cert_only.host = "https://h";
  // A certificate without its key. The text need not be a real certificate, as the expected error
  // is about the missing half.
  cert_only.client_cert_data = "PEM";
  RestConfig both;
  both.host = "https://h";
  both.token = kToken;
  // A token and a password ask for two different Authorization headers, and a request can carry
  // one.
  both.password = "pw";
  RestConfig ca_and_insecure;
  ca_and_insecure.host = "https://h";
  ca_and_insecure.ca_data = "PEM";
  ca_and_insecure.insecure_skip_tls_verify = true;
  const Case cases[] = {{no_host, "no server address"},
                        {ca_and_insecure,
                         "a certificate authority together with "
                         "insecure-skip-tls-verify is not allowed"},
                        {bad_scheme, "is not an http or https URL"},
                        {with_password, "\"https://xxxxx@h\" is not an http or https URL"},
                        {cert_only, "client certificate and client key"},
                        {both, "not both"}};
  for (const Case& c : cases) {
    auto t = NewHttpTransport(c.cfg);
    ASSERT_FALSE(t.has_value());
    EXPECT_THAT(t.error().Message(), HasSubstr(c.error));
    // Holds trivially for the rows without the token; it matters for the one with a password in
    // the URL and the one that sets both credentials.
    EXPECT_THAT(t.error().Message(), Not(HasSubstr(kToken)));
  }
}

}  // namespace
}  // namespace kube
