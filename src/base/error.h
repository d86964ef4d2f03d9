// Error values and results.
//
// No exception crosses a module boundary: operations return Result<T>, which
// holds either a value or an Error. An Error is an immutable, shared value:
// copying one is as cheap as copying a pointer. It carries the whole message
// text, an optional cause (the error it wraps) and an optional typed payload
// that callers classify by (an API status, an OS error number, a mapper
// no-match, ...). Classification never parses message text.
#ifndef QUILLON_BASE_ERROR_H_
#define QUILLON_BASE_ERROR_H_

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// Base class of the typed payloads that an Error may carry.
class ErrorPayload {
 public:
  virtual ~ErrorPayload() = default;
};

class Error {
 public:
  // An error with its own message and no cause.
  explicit Error(std::string message);
  // An error whose message is `message`, carrying `payload`.
  Error(std::string message, std::shared_ptr<const ErrorPayload> payload);
  // An error with a message of its own that wraps `cause`; the message is
  // taken as given (the caller decides how the cause's text appears in it).
  Error(std::string message, Error cause);

  // The full text, as it is shown to people.
  const std::string& Message() const { return rep_->message; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return rep_->cause ? &*rep_->cause : nullptr; }

  // The payload of type T of this error alone, or nullptr.
  template <typename T>
  const T* Payload() const {
    return dynamic_cast<const T*>(rep_->payload.get());
  }
  // The first payload of type T along the wrapping chain, or nullptr.
  template <typename T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (const T* p = e->Payload<T>()) return p;
    }
    return nullptr;
  }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const ErrorPayload> payload;
  };
  std::shared_ptr<const Rep> rep_;
};

// Wrap(cause, "context") reads as "context: <cause>" and keeps the cause
// reachable for classification.
Error Wrap(const Error& cause, std::string_view context);

// An operating-system error (errno) with Go's wording: "open /x: no such file
// or directory" when `op` and `path` are given, else the bare description.
struct ErrnoPayload : ErrorPayload {
  explicit ErrnoPayload(int code) : code(code) {}
  int code;
};
Error ErrnoError(int code, std::string_view op = {}, std::string_view path = {});
// Whether the chain holds an OS error with this errno value.
bool IsErrno(const Error& err, int code);

template <typename T>
using Result = std::expected<T, Error>;

// Success of a Result<void>.
inline Result<void> Ok() { return {}; }

// Shorthand for returning an error from a function that returns a Result.
inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace base

#endif  // QUILLON_BASE_ERROR_H_
