// Shared pieces of the deployment tests against the local control plane: a
// facade whose requests are counted by verb, extensions made from YAML, and
// a log captured as JSON entries.
#ifndef QUILLON_TESTS_OPERATIONS_OPERATIONS_SUPPORT_H_
#define QUILLON_TESTS_OPERATIONS_OPERATIONS_SUPPORT_H_

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api/extension.h"
#include "api/extension_integration.h"
#include "api/register.h"
#include "client/client.h"
#include "json/json.h"
#include "kube/config.h"
#include "kube/http_transport.h"
#include "testing/captured_log.h"
#include "testing/cluster_objects.h"
#include "testing/controlplane.h"

namespace operations_test {

using Json = nlohmann::json;

// Counts the requests that pass through, by HTTP method, and records every
// request but reads with the server's answer to it. Requests sent one by one
// (Do) and together (DoAll) are recorded alike, and `BeforeEach` runs ahead
// of each of them: a write cannot pass unseen by either way.
class CountingTransport : public kube::Transport {
 public:
  explicit CountingTransport(std::shared_ptr<kube::Transport> inner) : inner_(std::move(inner)) {}
  base::Result<kube::Response> Do(const kube::Request& request) override {
    if (auto before = Note(request)) before(request);
    base::Result<kube::Response> response = inner_->Do(request);
    NoteAnswer(request, response);
    return response;
  }
  std::vector<base::Result<kube::Response>> DoAll(
      std::span<const kube::Request> requests) override {
    for (const auto& r : requests) {
      if (auto before = Note(r)) before(r);
    }
    std::vector<base::Result<kube::Response>> responses = inner_->DoAll(requests);
    for (size_t i = 0; i < requests.size() && i < responses.size(); ++i) {
      NoteAnswer(requests[i], responses[i]);
    }
    return responses;
  }
  // Runs `before` ahead of each request from now on: another writer acting
  // at exactly that moment, so that the real server answers as it would to
  // such a race.
  void BeforeEach(std::function<void(const kube::Request&)> before) {
    std::lock_guard<std::mutex> lock(mu_);
    before_ = std::move(before);
  }
  kube::TransportStats Stats() const override { return inner_->Stats(); }

  std::map<std::string, int> Counts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_;
  }
  int Writes() const {
    auto c = Counts();
    return c["POST"] + c["PUT"] + c["PATCH"] + c["DELETE"];
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    counts_.clear();
    all_.clear();
    writes_.clear();
    answers_.clear();
  }
  // "METHOD path" of every request, reads included, in the order sent.
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return all_;
  }
  // "METHOD path" of every request but reads, in order.
  std::vector<std::string> WriteRequests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  // The HTTP status the server answered to each request but reads, by
  // "METHOD path" in the order the answers came; 0 where no answer came.
  std::vector<std::pair<std::string, int>> WriteAnswers() const {
    std::lock_guard<std::mutex> lock(mu_);
    return answers_;
  }

 private:
  // Counts and records `request`; returns the hook to run ahead of it.
  std::function<void(const kube::Request&)> Note(const kube::Request& request) {
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_[request.method];
    all_.push_back(request.method + " " + request.path);
    if (request.method != "GET") writes_.push_back(request.method + " " + request.path);
    return before_;
  }
  void NoteAnswer(const kube::Request& request, const base::Result<kube::Response>& response) {
    if (request.method == "GET") return;
    std::lock_guard<std::mutex> lock(mu_);
    answers_.emplace_back(request.method + " " + request.path, response ? response->status : 0);
  }

  std::shared_ptr<kube::Transport> inner_;
  mutable std::mutex mu_;
  std::map<std::string, int> counts_;
  std::vector<std::string> writes_;
  std::vector<std::string> all_;
  std::vector<std::pair<std::string, int>> answers_;
  std::function<void(const kube::Request&)> before_;
};

inline void RegisterSystemKinds() {
  static const bool done = [] {
    EXPECT_TRUE(api::AddToScheme(kube::DefaultScheme()).has_value());
    EXPECT_TRUE(api::integration::AddToScheme(kube::DefaultScheme()).has_value());
    return true;
  }();
  (void)done;
}

// The server's copy of an object, read past the library under test; null
// when the read fails.
inline Json Live(const std::string& path) {
  auto r = testing_support::RawRequest("GET", path);
  if (r.status != 200) return nullptr;
  auto parsed = json::Parse(r.body);
  return parsed ? *parsed : Json();
}

inline std::string ResourceVersion(const std::string& path) {
  Json j = Live(path);
  return j.is_object() ? j["metadata"].value("resourceVersion", "") : "";
}

}  // namespace operations_test

#endif  // QUILLON_TESTS_OPERATIONS_OPERATIONS_SUPPORT_H_
