/*
 * Builds errors as shared, immutable records of a message with an optional cause or payload.
 * Wrapping links a new error to the old one, and IsErrno follows those links to find a system
 * error code.
 */
#include "base/error.h"

#include <cstring>

namespace base {

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr, nullptr})) {}

Error::Error(std::string message, std::shared_ptr<const ErrorPayload> payload)
    : rep_(std::make_shared<const Rep>(
          Rep{std::move(message), nullptr, std::move(payload)})) {}

// Stores the message as given; joining in the cause's text is left to Wrap.
Error::Error(std::string message, Error cause)
    : rep_(std::make_shared<const Rep>(Rep{
          std::move(message), std::make_shared<const Error>(std::move(cause)),
          nullptr})) {}

Error Wrap(const Error& cause, std::string_view context) {
  std::string message(context);
  message += ": ";
  message += cause.Message();
  return Error(std::move(message), cause);
}

Error ErrnoError(int code, std::string_view op, std::string_view path) {
  std::string message;
  // The path is used only when an operation is named.
  if (!op.empty()) {
    message.append(op).append(" ").append(path).append(": ");
  }
  // Go spells the descriptions in lower case ("no such file or directory").
  std::string text = std::strerror(code);
  // Text that starts with two capitals is left alone, so an acronym keeps its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  message += text;
  return Error(std::move(message), std::make_shared<const ErrnoPayload>(code));
}

bool IsErrno(const Error& err, int code) {
  // Searching the causes too means that added context does not hide the code.
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const auto* p = e->Payload<ErrnoPayload>(); p && p->code == code) {
      return true;
    }
  }
  return false;
}

}  // namespace base
