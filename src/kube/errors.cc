/*
 * Builds errors that carry a Kubernetes Status and sorts them by reason. The builders assemble or
 * accept a Status as JSON and end in MakeError, which copies its main members into a StatusError
 * payload and picks the error text. For an HTTP answer, a failure Status in the body is used as it
 * stands; otherwise GenericServerResponse derives one from the HTTP code. The predicates go the
 * other way: they find the payload through AsStatus and compare it in Matches. Nothing here keeps
 * state between calls.
 */
#include "kube/errors.h"

#include <charconv>
#include <memory>
#include <string>

#include "base/quote.h"
#include "json/json.h"

namespace kube {
namespace {

// Answers without a Status body carry at most this much of their text into
// the error, as the reference client does.
constexpr size_t kMaxUnstructuredBody = 2048;

// Gives "deployments.apps" for a named group and plain "pods" for the core group, whose name is
// empty.
std::string ResourceString(const GroupResource& gr) {
  if (gr.group.empty()) return gr.resource;
  return gr.resource + "." + gr.group;
}

std::string KindString(const GroupKind& gk) {
  if (gk.group.empty()) return gk.kind;
  return gk.kind + "." + gk.group;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  // Text of nothing but whitespace has no first character to keep, and substr would throw on npos.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Tells Matches whether a reason is to be believed over the HTTP code. A reason constant missing
// from this list counts as unknown, so an error bearing it is also classified by its code. The
// empty kUnknown is left out on purpose of that rule: an error without a reason must fall back to
// the code.
bool IsKnownReason(std::string_view r) {
  static constexpr std::string_view kKnown[] = {reason::kUnauthorized,
                                                reason::kForbidden,
                                                reason::kNotFound,
                                                reason::kAlreadyExists,
                                                reason::kConflict,
                                                reason::kGone,
                                                reason::kInvalid,
                                                reason::kServerTimeout,
                                                reason::kTimeout,
                                                reason::kTooManyRequests,
                                                reason::kBadRequest,
                                                reason::kMethodNotAllowed,
                                                reason::kNotAcceptable,
                                                reason::kRequestEntityTooLarge,
                                                reason::kUnsupportedMediaType,
                                                reason::kInternalError,
                                                reason::kExpired,
                                                reason::kServiceUnavailable};
  for (std::string_view k : kKnown) {
    if (k == r) return true;
  }
  return false;
}

// A member of the wrong type counts as absent. Without the type test, get would throw on a body
// such as {"reason": 5}.
std::string StringField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Every status error is made here, so the payload's separate fields agree with the Status it
// keeps. Absent members leave their defaults: empty strings, code 0 and null details.
base::Error MakeError(nlohmann::json status) {
  auto payload = std::make_shared<StatusError>();
  payload->reason = StringField(status, "reason");
  payload->message = StringField(status, "message");
  if (auto it = status.find("code"); it != status.end() && it->is_number_integer()) {
    payload->code = it->get<int>();
  }
  if (auto it = status.find("details"); it != status.end()) payload->details = *it;
  // The move comes after the last read of `status`; any lookup added later must go above it.
  payload->status = std::move(status);
  std::string text = payload->message;
  if (text.empty()) {
    // A Status without a message still says something useful.
    text = payload->reason.empty() ? "unknown error" : payload->reason;
    // Without a message, reason "NotFound" and code 404 give "NotFound (404)"; with neither reason
    // nor code the text is just "unknown error".
    if (payload->code != 0) text += " (" + std::to_string(payload->code) + ")";
  }
  return base::Error(std::move(text), std::move(payload));
}

nlohmann::json NewStatus(int code, std::string_view why, std::string message,
                         nlohmann::json details) {
  nlohmann::json status = {{"kind", "Status"},
                           {"apiVersion", "v1"},
                           {"metadata", nlohmann::json::object()},
                           {"status", "Failure"},
                           {"message", std::move(message)},
                           {"reason", std::string(why)},
                           {"code", code}};
  // A null `details` leaves the member out instead of writing a JSON null.
  if (!details.is_null()) status["details"] = std::move(details);
  return status;
}

// Accepts only a whole number of seconds that fills the entire header. "120" gives 120, while a
// missing header, an HTTP date, "1.5", a negative number or one too large for int gives 0, which
// the caller treats as no advice.
int RetryAfterSeconds(const Response& r) {
  std::string h = r.Header("Retry-After");
  int v = 0;
  auto [p, ec] = std::from_chars(h.data(), h.data() + h.size(), v);
  if (ec != std::errc() || p != h.data() + h.size() || v < 0) return 0;
  return v;
}

bool IsTextContent(const Response& r) {
  std::string ct = Lower(Trim(r.Header("Content-Type")));
  // Matching the prefix lets parameters through, as in "Text/Plain; charset=utf-8".
  return ct.rfind("text/", 0) == 0;
}

// The reference client's rendering of an answer that carries no Status.
base::Error GenericServerResponse(const Response& r, std::string_view method,
                                  const GroupResource& gr, std::string_view name) {
  // Stays "unknown" unless the answer is text, so a JSON or binary body is never pasted into a
  // message. A text answer with a blank body makes it empty instead, which is why the 406 case
  // tests for both.
  std::string server_message = "unknown";
  if (IsTextContent(r)) {
    server_message = Trim(std::string_view(r.body).substr(0, kMaxUnstructuredBody));
  }
  const int code = r.status;
  std::string why;
  std::string message = "the server responded with the status code " + std::to_string(code) +
                        " but did not return more information";
  switch (code) {
    case 409:
      // A conflict on a create means that the name is taken; with other methods, or with no method
      // given, it is reported as a conflicting change.
      why = method == "POST" ? reason::kAlreadyExists : reason::kConflict;
      message = "the server reported a conflict";
      break;
    case 404:
      why = reason::kNotFound;
      message = "the server could not find the requested resource";
      break;
    case 400:
      why = reason::kBadRequest;
      message = "the server rejected our request for an unknown reason";
      break;
    case 401:
      why = reason::kUnauthorized;
      message = "the server has asked for the client to provide credentials";
      break;
    case 403:
      why = reason::kForbidden;
      // Here the server's text is the whole message, so a refusal without a text body reads
      // "unknown".
      message = server_message;
      break;
    case 406:
      why = reason::kNotAcceptable;
      if (server_message.empty() || server_message == "unknown") {
        message = "the server was unable to respond with a content type that the client supports";
      } else {
        message = server_message;
      }
      break;
    case 415:
      why = reason::kUnsupportedMediaType;
      message = server_message;
      break;
    case 405:
      why = reason::kMethodNotAllowed;
      message = "the server does not allow this method on the requested resource";
      break;
    case 410:
      why = reason::kGone;
      message = "the server has removed the requested resource";
      break;
    case 422:
      why = reason::kInvalid;
      message = "the server rejected our request due to an error in our request";
      break;
    case 503:
      why = reason::kServiceUnavailable;
      message = "the server is currently unable to handle the request";
      break;
    case 504:
      why = reason::kTimeout;
      message =
          "the server was unable to return a response in the time allotted, "
          "but may still be processing the request";
      break;
    case 429:
      why = reason::kTooManyRequests;
      message =
          "the server has received too many requests and has asked us to try "
          "again later";
      break;
    default:
      // Codes from 500 up without a case of their own, such as 502, become InternalError. Other
      // codes, such as 418, keep the general message and an empty reason, and can then be
      // recognized by code alone.
      if (code >= 500) {
        why = reason::kInternalError;
        message = "an error on the server (" + base::GoQuote(server_message) +
                  ") has prevented the request from succeeding";
      }
  }
  // Adds, for example, " (get deployments.apps web)". A name without a resource is not shown in
  // the message but still goes into the details.
  if (!gr.resource.empty()) {
    message += " (" + Lower(method) + " " + ResourceString(gr);
    if (!name.empty()) message += " " + std::string(name);
    message += ")";
  }
  // Most cases above replace the server's text with a fixed phrase; the cause keeps that text for
  // diagnosis.
  nlohmann::json details = {
      {"causes", nlohmann::json::array(
                     {{{"reason", "UnexpectedServerResponse"}, {"message", server_message}}})}};
  if (!gr.group.empty()) details["group"] = gr.group;
  // "kind" holds the plural resource name here, such as "pods", as it does in NewNotFound,
  // NewAlreadyExists and NewConflict.
  if (!gr.resource.empty()) details["kind"] = gr.resource;
  if (!name.empty()) details["name"] = std::string(name);
  if (int ra = RetryAfterSeconds(r); ra > 0) details["retryAfterSeconds"] = ra;
  return MakeError(NewStatus(code, why, std::move(message), std::move(details)));
}

// The reason decides first, and the code counts only when the reason is not a known one. A 409
// with reason AlreadyExists is therefore no Conflict, while a 409 with an empty reason is. Passing
// 0 as `code` switches the fallback off, for reasons that cannot be told from the HTTP code alone.
bool Matches(const base::Error& err, std::string_view why, int code) {
  const StatusError* s = AsStatus(err);
  if (s == nullptr) return false;
  if (s->reason == why) return true;
  return code != 0 && !IsKnownReason(s->reason) && s->code == code;
}

}  // namespace

base::Error ErrorFromResponse(const Response& response) {
  // With no method given, a 409 without a Status becomes Conflict, and the message gets no suffix.
  return ErrorFromResponse(response, "", {}, {});
}

base::Error ErrorFromResponse(const Response& response, std::string_view method,
                              const GroupResource& resource, std::string_view name) {
  // Through the depth-limited parser: an error body comes from whatever
  // answered (an aggregated server, a proxy), and a deeply nested one must
  // not overflow the stack.
  auto parsed = json::Parse(response.body);
  // A body that fails to parse becomes null, fails the object test and takes the generic route. So
  // does a Status that says "Success"; one whose "status" member is missing is still taken as a
  // failure.
  nlohmann::json body = parsed ? std::move(*parsed) : nlohmann::json();
  if (body.is_object() && StringField(body, "kind") == "Status" &&
      StringField(body, "status") != "Success") {
    // The server's own words win; a Status without a code takes the HTTP one.
    if (!body.contains("code") || !body["code"].is_number_integer() ||
        body["code"].get<int>() == 0) {
      // A code of 0 or one written as a string is overwritten too. A nonzero integer stays even
      // where it differs from the HTTP status.
      body["code"] = response.status;
    }
    return MakeError(std::move(body));
  }
  return GenericServerResponse(response, method, resource, name);
}

// Does not check that the JSON is a failure Status: a null value yields "unknown error" with code
// 0.
base::Error ErrorFromStatus(const nlohmann::json& status) { return MakeError(status); }

// Produces text such as: pods "foo" not found. Since the reason is set, IsNotFound accepts it just
// like an error from the server.
base::Error NewNotFound(const GroupResource& resource, std::string_view name) {
  return MakeError(NewStatus(
      404, reason::kNotFound, ResourceString(resource) + " " + base::GoQuote(name) + " not found",
      {{"name", std::string(name)}, {"group", resource.group}, {"kind", resource.resource}}));
}

// Shares code 409 with NewConflict; only the reason tells the two apart.
base::Error NewAlreadyExists(const GroupResource& resource, std::string_view name) {
  return MakeError(NewStatus(
      409, reason::kAlreadyExists,
      ResourceString(resource) + " " + base::GoQuote(name) + " already exists",
      {{"name", std::string(name)}, {"group", resource.group}, {"kind", resource.resource}}));
}

// `why` is the explanation that ends the message, not a reason constant; the reason is fixed to
// Conflict.
base::Error NewConflict(const GroupResource& resource, std::string_view name,
                        std::string_view why) {
  return MakeError(NewStatus(
      409, reason::kConflict,
      "Operation cannot be fulfilled on " + ResourceString(resource) + " " + base::GoQuote(name) +
          ": " + std::string(why),
      {{"name", std::string(name)}, {"group", resource.group}, {"kind", resource.resource}}));
}

// Takes a kind instead of a resource, so the message starts with a form like "Deployment.apps" and
// the details hold the kind itself.
base::Error NewInvalid(const GroupKind& kind, std::string_view name, std::string_view why) {
  return MakeError(
      NewStatus(422, reason::kInvalid,
                KindString(kind) + " " + base::GoQuote(name) + " is invalid: " + std::string(why),
                {{"name", std::string(name)}, {"group", kind.group}, {"kind", kind.kind}}));
}

// The pointer leads into the payload held by the error, so it must not be used after the error is
// gone.
const StatusError* AsStatus(const base::Error& err) { return err.As<StatusError>(); }

// The view refers to the payload's own string; copy it if it has to outlive `err`.
std::string_view ReasonOf(const base::Error& err) {
  const StatusError* s = AsStatus(err);
  return s == nullptr ? std::string_view() : std::string_view(s->reason);
}

bool IsNotFound(const base::Error& e) { return Matches(e, reason::kNotFound, 404); }
// No code fallback: a bare 409 is read as a conflict by IsConflict.
bool IsAlreadyExists(const base::Error& e) { return Matches(e, reason::kAlreadyExists, 0); }
bool IsConflict(const base::Error& e) { return Matches(e, reason::kConflict, 409); }
bool IsInvalid(const base::Error& e) { return Matches(e, reason::kInvalid, 422); }
bool IsForbidden(const base::Error& e) { return Matches(e, reason::kForbidden, 403); }
bool IsUnauthorized(const base::Error& e) { return Matches(e, reason::kUnauthorized, 401); }
bool IsTooManyRequests(const base::Error& e) { return Matches(e, reason::kTooManyRequests, 429); }
bool IsTimeout(const base::Error& e) { return Matches(e, reason::kTimeout, 504); }
bool IsServerTimeout(const base::Error& e) { return Matches(e, reason::kServerTimeout, 0); }
bool IsGone(const base::Error& e) { return Matches(e, reason::kGone, 410); }
// Reason only, because a bare 410 is left to IsGone. A 410 with reason Expired matches here and
// not there.
bool IsResourceExpired(const base::Error& e) { return Matches(e, reason::kExpired, 0); }
bool IsBadRequest(const base::Error& e) { return Matches(e, reason::kBadRequest, 400); }
bool IsMethodNotSupported(const base::Error& e) {
  return Matches(e, reason::kMethodNotAllowed, 405);
}
bool IsNotAcceptable(const base::Error& e) { return Matches(e, reason::kNotAcceptable, 406); }
bool IsUnsupportedMediaType(const base::Error& e) {
  return Matches(e, reason::kUnsupportedMediaType, 415);
}
// A 502 without a Status body matches through the reason that GenericServerResponse gives it, but
// a Status with code 502 and no known reason does not, since the fallback accepts exactly 500.
bool IsInternalError(const base::Error& e) { return Matches(e, reason::kInternalError, 500); }
bool IsServiceUnavailable(const base::Error& e) {
  return Matches(e, reason::kServiceUnavailable, 503);
}

// Knows only the code, so 409 is Conflict whatever the method was. Unlike GenericServerResponse it
// does not widen 500 to its neighbours: 502 gives the empty reason.
std::string_view ReasonForCode(int http_code) {
  switch (http_code) {
    case 400:
      return reason::kBadRequest;
    case 401:
      return reason::kUnauthorized;
    case 403:
      return reason::kForbidden;
    case 404:
      return reason::kNotFound;
    case 405:
      return reason::kMethodNotAllowed;
    case 406:
      return reason::kNotAcceptable;
    case 409:
      return reason::kConflict;
    case 410:
      return reason::kGone;
    case 413:
      return reason::kRequestEntityTooLarge;
    case 415:
      return reason::kUnsupportedMediaType;
    case 422:
      return reason::kInvalid;
    case 429:
      return reason::kTooManyRequests;
    case 500:
      return reason::kInternalError;
    case 503:
      return reason::kServiceUnavailable;
    case 504:
      return reason::kTimeout;
    default:
      return reason::kUnknown;
  }
}

}  // namespace kube
