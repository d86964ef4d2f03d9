// Status errors: the API server's answer to a failed request, classified by
// reason. The classification functions walk the whole wrapping chain, so an
// error wrapped with context on the way up still tells what the server said.
#ifndef QUILLON_KUBE_ERRORS_H_
#define QUILLON_KUBE_ERRORS_H_

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kube/object.h"
#include "kube/transport.h"

namespace kube {

// Reasons as the API server writes them.
namespace reason {
inline constexpr std::string_view kUnknown = "";
inline constexpr std::string_view kUnauthorized = "Unauthorized";
inline constexpr std::string_view kForbidden = "Forbidden";
inline constexpr std::string_view kNotFound = "NotFound";
inline constexpr std::string_view kAlreadyExists = "AlreadyExists";
inline constexpr std::string_view kConflict = "Conflict";
inline constexpr std::string_view kGone = "Gone";
inline constexpr std::string_view kInvalid = "Invalid";
inline constexpr std::string_view kServerTimeout = "ServerTimeout";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kTooManyRequests = "TooManyRequests";
inline constexpr std::string_view kBadRequest = "BadRequest";
inline constexpr std::string_view kMethodNotAllowed = "MethodNotAllowed";
inline constexpr std::string_view kNotAcceptable = "NotAcceptable";
inline constexpr std::string_view kRequestEntityTooLarge = "RequestEntityTooLarge";
inline constexpr std::string_view kUnsupportedMediaType = "UnsupportedMediaType";
inline constexpr std::string_view kInternalError = "InternalError";
inline constexpr std::string_view kExpired = "Expired";
inline constexpr std::string_view kServiceUnavailable = "ServiceUnavailable";
}  // namespace reason

// The payload of an error that the API server answered with.
struct StatusError : base::ErrorPayload {
  int code = 0;             // HTTP status
  std::string reason;       // e.g. "NotFound"; empty when unknown
  std::string message;      // the server's (or implied) message
  nlohmann::json details;   // Status.details, or null
  nlohmann::json status;    // the whole Status object
};

// An error from any non-2xx answer. With a Status body, its code, reason,
// message and details; otherwise the reason and message implied by the HTTP
// code. `method`, `resource` and `name` (all optional) refine the implied
// form as the reference client does: a 409 to a POST is AlreadyExists, and
// the message ends with "(get pods foo)".
base::Error ErrorFromResponse(const Response& response);
base::Error ErrorFromResponse(const Response& response, std::string_view method,
                              const GroupResource& resource = {},
                              std::string_view name = {});

// An error carrying `status` (a Status object) as the server would send it.
base::Error ErrorFromStatus(const nlohmann::json& status);

// Errors as the server phrases them, for callers that decide locally.
base::Error NewNotFound(const GroupResource& resource, std::string_view name);
base::Error NewAlreadyExists(const GroupResource& resource, std::string_view name);
base::Error NewConflict(const GroupResource& resource, std::string_view name,
                        std::string_view why);
base::Error NewInvalid(const GroupKind& kind, std::string_view name,
                       std::string_view why);

// The first status payload along the wrapping chain, or nullptr.
const StatusError* AsStatus(const base::Error& err);
// The reason of the first status along the chain; empty when none.
std::string_view ReasonOf(const base::Error& err);

// Classification along the wrapping chain: by reason, or, for a status
// without a known reason, by HTTP code.
bool IsNotFound(const base::Error& err);
bool IsAlreadyExists(const base::Error& err);
bool IsConflict(const base::Error& err);
bool IsInvalid(const base::Error& err);
bool IsForbidden(const base::Error& err);
bool IsUnauthorized(const base::Error& err);
bool IsTooManyRequests(const base::Error& err);
bool IsTimeout(const base::Error& err);
bool IsServerTimeout(const base::Error& err);
bool IsGone(const base::Error& err);
bool IsResourceExpired(const base::Error& err);
bool IsBadRequest(const base::Error& err);
bool IsMethodNotSupported(const base::Error& err);
bool IsNotAcceptable(const base::Error& err);
bool IsUnsupportedMediaType(const base::Error& err);
bool IsInternalError(const base::Error& err);
bool IsServiceUnavailable(const base::Error& err);

// The reason the API server gives for an HTTP code ("NotFound" for 404, ...);
// empty for codes without one.
std::string_view ReasonForCode(int http_code);

}  // namespace kube

#endif  // QUILLON_KUBE_ERRORS_H_
