// HTTP test servers: a stub that serves what a test installs, and a proxy
// in front of the local control plane that lets a test rewrite requests or
// answers the real server would not give on demand. Both listen on
// 127.0.0.1 at a port the system picks and serve on their own thread while
// they live. Tests using them link cpp-httplib.
#ifndef QUILLON_TESTING_HTTP_STUB_H_
#define QUILLON_TESTING_HTTP_STUB_H_

#include <httplib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "kube/http_transport.h"
#include "kube/transport.h"

namespace testing_support {

class HttpStub {
 public:
  HttpStub() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;
  ~HttpStub() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& server() { return server_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Forwards every request to `upstream` (one request at a time, over one
// transport). `before` may change the request to send, or answer it itself
// by returning true; `after` may change the answer.
class ForwardingProxy {
 public:
  using Before = std::function<bool(const httplib::Request&, kube::Request&, httplib::Response&)>;
  using After = std::function<void(const httplib::Request&, kube::Response&)>;

  ForwardingProxy(const kube::RestConfig& upstream, Before before, After after = {})
      : before_(std::move(before)), after_(std::move(after)) {
    auto transport = kube::NewHttpTransport(upstream);
    if (transport) upstream_ = std::shared_ptr<kube::Transport>(std::move(*transport));
    auto forward = [this](const httplib::Request& req, httplib::Response& res) {
      Forward(req, res);
    };
    httplib::Server& s = stub_.server();
    s.Get(".*", forward);
    s.Post(".*", forward);
    s.Put(".*", forward);
    s.Delete(".*", forward);
    s.Patch(".*", forward);
    // Discovery fans out over many connections; idle kept-alive ones would
    // hold the server's few threads.
    s.set_keep_alive_max_count(1);
  }
  // A configuration that reaches the control plane through the proxy.
  kube::RestConfig Config() const {
    kube::RestConfig c;
    c.host = stub_.url();
    return c;
  }

 private:
  void Forward(const httplib::Request& req, httplib::Response& res) {
    kube::Request r;
    r.method = req.method;
    r.path = req.target;
    r.body = req.body;
    r.content_type = req.get_header_value("Content-Type");
    r.accept = req.get_header_value("Accept");
    if (before_ && before_(req, r, res)) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (!upstream_) {
      res.status = 502;
      return;
    }
    auto answer = upstream_->Do(r);
    if (!answer) {
      res.status = 502;
      return;
    }
    if (after_) after_(req, *answer);
    res.status = answer->status;
    res.set_content(answer->body, answer->Header("Content-Type").c_str());
  }

  Before before_;
  After after_;
  std::mutex mu_;
  std::shared_ptr<kube::Transport> upstream_;
  HttpStub stub_;  // last: it stops serving before the members above end
};

}  // namespace testing_support

#endif  // QUILLON_TESTING_HTTP_STUB_H_
