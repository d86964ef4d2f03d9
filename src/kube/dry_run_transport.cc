/*
 * Turns each request into a plan, which is either answered from the map of created objects or
 * passed to the wrapped transport. Prepare appends the request and a provisional answer to two
 * parallel vectors, and the index it hands back lets Keep fill in the real answer later. The mutex
 * guards the vectors and the map but is not held while the wrapped transport runs, so the record
 * follows the order of planning, not of completion.
 */
#include "kube/dry_run_transport.h"

#include <nlohmann/json.hpp>

namespace kube {
namespace {

std::string_view PathOnly(std::string_view path) { return path.substr(0, path.find('?')); }

// The object as a create takes it: without what the server assigned.
std::string ForCreate(std::string_view body) {
  // With exceptions turned off, a malformed body parses to a discarded value, which fails the
  // object test below and goes out as it came.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("metadata") || !j["metadata"].is_object()) {
    return std::string(body);
  }
  // The API server refuses a create that has resourceVersion set, and the content of an update
  // usually carries one. Erasing an absent key does nothing.
  for (const char* key :
       {"resourceVersion", "uid", "creationTimestamp", "generation", "managedFields", "selfLink"}) {
    j["metadata"].erase(key);
  }
  return j.dump();
}

// A DELETE's options with dryRun set. The API server reads a DELETE's
// options from its body when it has one and then ignores the query, so a
// body (preconditions, a propagation policy) must say dryRun itself; one
// that is no JSON object is replaced by options that say only that.
std::string DeleteBodyWithDryRun(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) j = {{"kind", "DeleteOptions"}, {"apiVersion", "v1"}};
  j["dryRun"] = nlohmann::json::array({"All"});
  return j.dump();
}

}  // namespace

bool IsWriteMethod(std::string_view method) { return method != "GET" && method != "HEAD"; }

std::string WithDryRun(std::string_view path) {
  std::string out(path);
  const size_t query = out.find('?');
  if (query != std::string::npos) {
    const std::string_view q = std::string_view(out).substr(query + 1);
    if (q.starts_with("dryRun=All") || q.find("&dryRun=All") != std::string_view::npos) {
      return out;
    }
  }
  // "/api/v1/pods" gains "?dryRun=All", while "/api/v1/pods?limit=5" gains "&dryRun=All".
  out += query == std::string::npos ? '?' : '&';
  out += "dryRun=All";
  return out;
}

DryRunTransport::Plan DryRunTransport::Prepare(const Request& request, size_t& index) {
  Plan plan{request, std::nullopt, ""};
  const std::string path(PathOnly(request.path));
  std::lock_guard<std::mutex> lock(mu_);
  if (const auto created = created_.find(path); created != created_.end()) {
    if (request.method == "GET") {
      Response answer;
      answer.status = 200;
      answer.body = created->second;
      plan.answer = std::move(answer);
    } else if (request.method == "PUT") {
      plan.request.method = "POST";
      // A create goes to the collection: ".../pods/web" becomes ".../pods". The update's own query
      // is dropped, because `path` was cut at the '?'.
      plan.request.path = path.substr(0, path.rfind('/'));
      plan.request.body = ForCreate(request.body);
      plan.keep_as = path;
    }
  } else if (request.method == "POST") {
    if (const std::string name = NameInBody(request.body); !name.empty()) {
      plan.keep_as = path + "/" + name;
    }
  }
  if (IsWriteMethod(plan.request.method)) plan.request.path = WithDryRun(plan.request.path);
  if (plan.request.method == "DELETE" && !plan.request.body.empty()) {
    plan.request.body = DeleteBodyWithDryRun(plan.request.body);
  }
  // Both vectors grow under the same lock, so one index fits both.
  index = sent_.size();
  sent_.push_back(plan.request);
  answers_.push_back(plan.answer);
  return plan;
}

void DryRunTransport::Keep(const Plan& plan, size_t index, const base::Result<Response>& result) {
  std::lock_guard<std::mutex> lock(mu_);
  if (result) answers_[index] = *result;
  // A rejected update leaves the object kept earlier in place.
  if (plan.keep_as.empty() || !result || result->status < 200 || result->status >= 300) return;
  created_[plan.keep_as] = result->body;
}

base::Result<Response> DryRunTransport::Do(const Request& request) {
  size_t index = 0;
  const Plan plan = Prepare(request, index);
  if (plan.answer) return *plan.answer;
  base::Result<Response> result = inner_->Do(plan.request);
  Keep(plan, index, result);
  return result;
}

std::vector<base::Result<Response>> DryRunTransport::DoAll(std::span<const Request> requests) {
  std::vector<Plan> plans;
  std::vector<size_t> indexes;
  std::vector<Request> outgoing;
  for (const Request& r : requests) {
    size_t index = 0;
    plans.push_back(Prepare(r, index));
    indexes.push_back(index);
    // Requests answered here leave no slot in `outgoing`. With three requests and the second
    // answered here, sent[1] belongs to plans[2], which is why `next` advances apart from `i`.
    if (!plans.back().answer) outgoing.push_back(plans.back().request);
  }
  std::vector<base::Result<Response>> sent = inner_->DoAll(outgoing);
  std::vector<base::Result<Response>> out;
  size_t next = 0;
  for (size_t i = 0; i < plans.size(); ++i) {
    const Plan& plan = plans[i];
    if (plan.answer) {
      out.push_back(*plan.answer);
      continue;
    }
    // Keep has to read the result before the next line moves it away.
    Keep(plan, indexes[i], sent[next]);
    out.push_back(std::move(sent[next++]));
  }
  return out;
}

std::vector<Request> DryRunTransport::Sent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sent_;
}

std::vector<std::optional<Response>> DryRunTransport::Answers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return answers_;
}

}  // namespace kube
