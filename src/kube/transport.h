// The HTTP transport to one API server. Requests name a path (with its query)
// on the configured server; the transport adds the server address, TLS and
// authentication. Every HTTP status comes back as a Response: turning error
// answers into status errors is the caller's business (kube/errors.h).
#ifndef QUILLON_KUBE_TRANSPORT_H_
#define QUILLON_KUBE_TRANSPORT_H_

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kube {

struct Request {
  std::string method = "GET";
  // Absolute path with query, for example "/api/v1/namespaces/a/pods?limit=5".
  std::string path;
  std::string body;
  std::string content_type;  // set when body is not empty
  std::string accept = "application/json";
  // A ceiling for this request shorter than the transport's own (the rest
  // of a caller's time window); zero: the transport's ceiling alone.
  std::chrono::milliseconds timeout{0};
};

struct Response {
  int status = 0;
  std::string body;
  // Header names in lower case, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a header (name in any case), or empty.
  std::string Header(std::string_view name) const;
};

// Counters for benchmarks and logs.
struct TransportStats {
  uint64_t requests = 0;  // requests sent on the wire, retries included
  uint64_t retries = 0;
};

// Payload of the error of a request that ran out of time (connecting, no
// byte for too long, or the whole request too long).
struct TimeoutError : base::ErrorPayload {};
bool IsRequestTimeout(const base::Error& err);

// The name the object in a request's JSON body gives ("metadata.name"), or
// empty when the body is not such an object.
std::string NameInBody(std::string_view body);

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one request and waits for its answer. An error means no HTTP
  // answer was had (connection, TLS, time-out), after the retries the
  // transport makes by itself. A time-out error carries TimeoutError.
  virtual base::Result<Response> Do(const Request& request) = 0;
  // Sends all requests concurrently on the calling thread and returns their
  // results in the same order.
  virtual std::vector<base::Result<Response>> DoAll(std::span<const Request> requests) = 0;
  virtual TransportStats Stats() const = 0;
};

}  // namespace kube

#endif  // QUILLON_KUBE_TRANSPORT_H_
