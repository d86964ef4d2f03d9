/*
 * Serves reads from answers fetched in advance and discards those answers when a write passes
 * through. Prefetch fills kept_, Take empties it one answer at a time, and Invalidate turns a
 * write into a Reach and erases the entries that Stale matches against it. Do and DoAll try Take
 * first and call Invalidate before forwarding a request. The mutex guards kept_ and is not held
 * during calls to the wrapped transport.
 */
#include "kube/read_ahead_transport.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

namespace kube {
namespace {

std::string_view PathOnly(std::string_view path) { return path.substr(0, path.find('?')); }

// Skips the leading slash, so "/api/v1/namespaces" gives "api", "v1", "namespaces". The views
// point into `path`, whose text must outlive the result.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  for (size_t start = 1; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Whether `inner` is `outer` or a path below it.
bool Within(std::string_view inner, std::string_view outer) {
  // The slash test keeps siblings apart: ".../pods/web-1" starts with ".../pods/web" but is not
  // below it.
  return inner == outer ||
         (inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/');
}

// What a write could have made stale.
struct Reach {
  // Object paths: a kept path within one of them, or one of them within a
  // kept path (a subresource), is stale.
  std::vector<std::string> paths;
  // Namespaces every object of which is stale ("*": every namespace).
  std::vector<std::string> namespaces;
  bool everything = false;
  bool refusals = false;  // kept 403 answers are stale
};

Reach ReachOf(const Request& write) {
  Reach reach;
  const std::string_view path = PathOnly(write.path);
  const std::vector<std::string_view> seg = Segments(path);
  if (seg.size() >= 2 && seg[0] == "apis" &&
      (seg[1] == "apiextensions.k8s.io" || seg[1] == "apiregistration.k8s.io")) {
    reach.everything = true;
    return reach;
  }
  if (seg.size() >= 2 && seg[0] == "apis" && seg[1] == "rbac.authorization.k8s.io") {
    reach.refusals = true;
  }
  // A create names its object in the body; without a name (generateName)
  // the whole collection counts as written.
  std::string object(path);
  if (write.method == "POST") {
    // With the name appended, creating one object leaves kept answers for its siblings in the
    // collection alone.
    if (std::string name = NameInBody(write.body); !name.empty()) object += "/" + name;
  }
  reach.paths.push_back(object);
  // A Namespace: /api/v1/namespaces[/{name}[/status|/finalize]].
  if (seg.size() >= 3 && seg[0] == "api" && seg[1] == "v1" && seg[2] == "namespaces" &&
      (seg.size() == 3 || seg.size() == 4 ||
       (seg.size() == 5 && (seg[4] == "status" || seg[4] == "finalize")))) {
    if (seg.size() > 3) {
      reach.namespaces.emplace_back(seg[3]);
    } else if (std::string name = NameInBody(write.body); write.method == "POST" && !name.empty()) {
      // The "*" fallback covers a create without a name and a write to the whole namespaces
      // collection, where no single namespace can be picked out.
      reach.namespaces.push_back(std::move(name));
    } else {
      reach.namespaces.emplace_back("*");
    }
  }
  return reach;
}

bool Stale(const Reach& reach, std::string_view kept, const base::Result<Response>& answer) {
  if (reach.everything) return true;
  if (reach.refusals && answer && answer->status == 403) return true;
  for (const std::string& p : reach.paths) {
    // Both directions count. A write to ".../pods/web/status" makes a kept ".../pods/web" stale,
    // and so does a write to ".../pods", the collection above it.
    if (Within(kept, p) || Within(p, kept)) return true;
  }
  for (const std::string& ns : reach.namespaces) {
    const size_t at = kept.find("/namespaces/");
    if (at == std::string_view::npos) continue;
    if (ns == "*") return true;
    const std::string_view rest = kept.substr(at + std::string_view("/namespaces/").size());
    // For a kept "/api/v1/namespaces/dev/pods/web", `rest` is "dev/pods/web". Namespace "dev"
    // matches it, while "de" does not, because the next character is no slash.
    if (rest.starts_with(ns) && (rest.size() == ns.size() || rest[ns.size()] == '/')) return true;
  }
  return false;
}

}  // namespace

// The lookup uses the full path, query included. An entry with another Accept stays in place for a
// later request that fits it.
std::optional<base::Result<Response>> ReadAheadTransport::Take(const Request& request) {
  if (request.method != "GET") return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = kept_.find(request.path);
  if (it == kept_.end() || it->second.accept != request.accept) return std::nullopt;
  base::Result<Response> answer = std::move(it->second.answer);
  kept_.erase(it);
  return answer;
}

void ReadAheadTransport::Invalidate(const Request& request) {
  if (request.method == "GET" || request.method == "HEAD") return;
  std::lock_guard<std::mutex> lock(mu_);
  if (kept_.empty()) return;
  const Reach reach = ReachOf(request);
  std::erase_if(kept_, [&](const auto& entry) {
    return Stale(reach, PathOnly(entry.first), entry.second.answer);
  });
}

// Invalidation comes before the send and does not depend on its outcome, so a write that fails or
// times out has still dropped the answers it might have changed.
base::Result<Response> ReadAheadTransport::Do(const Request& request) {
  if (auto kept = Take(request)) return std::move(*kept);
  Invalidate(request);
  return inner_->Do(request);
}

std::vector<base::Result<Response>> ReadAheadTransport::DoAll(std::span<const Request> requests) {
  std::vector<std::optional<base::Result<Response>>> answers(requests.size());
  std::vector<Request> outgoing;
  std::vector<size_t> index;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (auto kept = Take(requests[i])) {
      answers[i] = std::move(*kept);
      continue;
    }
    // Requests are handled in batch order: a read listed before a write may use a kept answer that
    // the write then drops for reads listed after it.
    Invalidate(requests[i]);
    outgoing.push_back(requests[i]);
    index.push_back(i);
  }
  if (!outgoing.empty()) {
    std::vector<base::Result<Response>> sent = inner_->DoAll(outgoing);
    // `index` maps the k-th sent request back to its place in the batch. The wrapped transport
    // must return one answer per request, in order.
    for (size_t k = 0; k < index.size(); ++k) answers[index[k]] = std::move(sent[k]);
  }
  std::vector<base::Result<Response>> out;
  out.reserve(answers.size());
  for (auto& a : answers) out.push_back(std::move(*a));
  return out;
}

void ReadAheadTransport::Prefetch(std::span<const Request> reads) {
  // This also guards the round loop below, which would not advance with a step of 0.
  if (max_concurrent_ <= 1) return;
  std::vector<Request> wanted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::set<std::string_view> named;
    for (const Request& r : reads) {
      if (r.method != "GET" || kept_.contains(r.path) || !named.insert(r.path).second) continue;
      wanted.push_back(r);
    }
  }
  // With 40 wanted reads and a limit of 16, the rounds hold 16, 16 and 8 requests.
  for (size_t from = 0; from < wanted.size(); from += max_concurrent_) {
    const size_t n = std::min(max_concurrent_, wanted.size() - from);
    const std::span<const Request> round(wanted.data() + from, n);
    std::vector<base::Result<Response>> answers = inner_->DoAll(round);
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t k = 0; k < n; ++k) {
      // Failed answers are stored like successful ones. If another thread stored the same path
      // during the round, the later answer replaces it.
      kept_.insert_or_assign(round[k].path, KeptAnswer{round[k].accept, std::move(answers[k])});
    }
  }
}

void ReadAheadTransport::Forget() {
  std::lock_guard<std::mutex> lock(mu_);
  kept_.clear();
}

size_t ReadAheadTransport::Kept() const {
  std::lock_guard<std::mutex> lock(mu_);
  return kept_.size();
}

}  // namespace kube
