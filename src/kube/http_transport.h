// The Transport to a real API server over libcurl: one connection cache for
// all requests (keep-alive, HTTP/2 where the server offers it), TLS set up
// from the RestConfig, authentication headers, retries of throttled and
// reset requests, and concurrent DoAll on the calling thread.
#ifndef QUILLON_KUBE_HTTP_TRANSPORT_H_
#define QUILLON_KUBE_HTTP_TRANSPORT_H_

#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "kube/config.h"
#include "kube/transport.h"

namespace kube {

// Fails when the configuration cannot work (no host, a client certificate
// without key, ...). The clock serves the pauses between retries and the
// expiry of exec credentials; it must outlive the transport.
base::Result<std::unique_ptr<Transport>> NewHttpTransport(
    const RestConfig& config, base::Clock& clock = base::RealClock());

}  // namespace kube

#endif  // QUILLON_KUBE_HTTP_TRANSPORT_H_
