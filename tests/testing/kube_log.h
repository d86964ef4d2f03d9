// Collects the client library's log lines while it lives; the sink is reset
// when it ends, also when an assertion ends the test early.
#ifndef QUILLON_TESTING_KUBE_LOG_H_
#define QUILLON_TESTING_KUBE_LOG_H_

#include <string>
#include <string_view>
#include <vector>

#include "kube/log.h"

namespace testing_support {

class KubeLogCapture {
 public:
  KubeLogCapture() {
    kube::SetLogOutput([this](std::string_view line) { lines_.emplace_back(line); });
  }
  KubeLogCapture(const KubeLogCapture&) = delete;
  KubeLogCapture& operator=(const KubeLogCapture&) = delete;
  ~KubeLogCapture() { kube::SetLogOutput(nullptr); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

}  // namespace testing_support

#endif  // QUILLON_TESTING_KUBE_LOG_H_
