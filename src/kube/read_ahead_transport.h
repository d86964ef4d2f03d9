// A transport that can read ahead: a caller that knows which objects it is
// about to read hands their GET requests to Prefetch, which sends them side
// by side (at most `max_concurrent` at a time, over the one HTTP/2
// connection of the wrapped transport) and keeps each answer. The next GET
// of the same path (and Accept) is answered with the kept answer instead of
// going out, once: a later GET of that path goes out again. Everything else
// passes to the wrapped transport unchanged.
//
// A kept answer is exactly what the wrapped transport returned for the
// request, after its own retries: a 404, a refusal, a time-out or a broken
// connection reaches the caller as it would have had the request been sent
// at the moment the caller asked, and is classified and handled by the same
// code. What changes is only when the request went out: earlier. So an
// answer is dropped (and the read goes out again when it is asked) whenever
// a write that passes through here before it is taken could have made it
// stale:
//
//   - a write to the object itself, to a subresource of it, or to its
//     collection (a create, a delete of the collection): the same object
//     written earlier in the same pass, for example one a manifest names
//     twice, or a ServiceAccount created with the image pull secret bound
//     and then named again;
//   - a write to a Namespace (create, update, patch, delete, finalize):
//     every kept answer for an object in that namespace, whatever its
//     group; a namespace created, deleted or changed by the pass decides
//     whether its objects can exist or be created;
//   - a write to a resource definition or an API service
//     (apiextensions.k8s.io, apiregistration.k8s.io): every kept answer,
//     since what the server serves, and under which path, may change;
//   - a write to RBAC (rbac.authorization.k8s.io): every kept refusal (403),
//     since the program's own rights may have grown.
//
// Effects of a write that the server makes later and on its own (garbage
// collection, controllers) reach a read made after the write by chance
// alone; a read made ahead sees them no less reliably.
//
// Forget drops what was kept and not taken; callers read ahead for one unit
// of work (one extension) at a time, so that no more than that unit's
// answers are held.
//
// Thread safety: Do, DoAll, Prefetch and Forget may be called from any
// thread; the kept answers are guarded. A read ahead races with writes
// made by other threads at the same time, as any read does.
#ifndef QUILLON_KUBE_READ_AHEAD_TRANSPORT_H_
#define QUILLON_KUBE_READ_AHEAD_TRANSPORT_H_

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kube/transport.h"

namespace kube {

// The number of requests read ahead side by side when the caller sets none.
// The API server serves several hundred streams per connection; this many
// keeps a pass's reads from queueing behind one another while leaving the
// server's CPU to the other clients of a small control plane.
inline constexpr size_t kDefaultMaxConcurrentRequests = 16;

class ReadAheadTransport : public Transport {
 public:
  // `max_concurrent` <= 1 turns reading ahead off: Prefetch does nothing
  // and every request goes out when it is asked.
  ReadAheadTransport(std::shared_ptr<Transport> inner, size_t max_concurrent)
      : inner_(std::move(inner)), max_concurrent_(max_concurrent) {}

  base::Result<Response> Do(const Request& request) override;
  std::vector<base::Result<Response>> DoAll(std::span<const Request> requests) override;
  TransportStats Stats() const override { return inner_->Stats(); }

  // Sends the GET requests among `reads` that are not kept already, in
  // rounds of at most max_concurrent, and keeps their answers. A path named
  // twice is read once.
  void Prefetch(std::span<const Request> reads);
  // Drops every kept answer.
  void Forget();
  // The number of answers kept and not taken.
  size_t Kept() const;
  size_t max_concurrent() const { return max_concurrent_; }

 private:
  struct KeptAnswer {
    std::string accept;
    base::Result<Response> answer;
  };
  // The kept answer to `request`, taken out, if there is one.
  std::optional<base::Result<Response>> Take(const Request& request);
  // Drops the kept answers that the write `request` could make stale.
  void Invalidate(const Request& request);

  std::shared_ptr<Transport> inner_;
  const size_t max_concurrent_;
  mutable std::mutex mu_;
  std::map<std::string, KeptAnswer, std::less<>> kept_;  // by path
};

}  // namespace kube

#endif  // QUILLON_KUBE_READ_AHEAD_TRANSPORT_H_
