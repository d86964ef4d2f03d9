// The client library's own text log output. Programs point it at their
// logger; by default lines go to standard error.
#ifndef QUILLON_KUBE_LOG_H_
#define QUILLON_KUBE_LOG_H_

#include <functional>
#include <string_view>

#include "base/error.h"

namespace kube {

// Every line the library logs goes to `sink`, one call per line, without the
// line end. An empty function restores the default (standard error).
void SetLogOutput(std::function<void(std::string_view text)> sink);

// Logs one line (a text holding line ends becomes several lines).
void LogLine(std::string_view line);

// The library's handler of errors it cannot return to anybody (a failed
// background reload, ...): logs the error's message.
void HandleError(const base::Error& err);

}  // namespace kube

#endif  // QUILLON_KUBE_LOG_H_
