/*
 * Splits log text into lines and passes each to one process-wide sink, or to standard error while
 * no sink is set.
 */
#include "kube/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace kube {
namespace {

std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

void WriteStderr(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace

void SetLogOutput(std::function<void(std::string_view text)> sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

void LogLine(std::string_view text) {
  // The lock is held across the sink calls, so the lines of one text stay together; a sink must
  // not log or replace the sink itself, or it would deadlock.
  std::lock_guard<std::mutex> lock(SinkMutex());
  // Each line becomes one entry for the program's logger.
  while (true) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (Sink()) {
      Sink()(line);
    } else {
      WriteStderr(line);
    }
    // A closing line end adds no empty entry: "a\n" gives one line, "a\n\nb" gives three.
    if (end == std::string_view::npos || end + 1 == text.size()) break;
    text.remove_prefix(end + 1);
  }
}

void HandleError(const base::Error& err) { LogLine(err.Message()); }

}  // namespace kube
