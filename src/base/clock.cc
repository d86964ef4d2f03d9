/*
 * Provides the real clock on top of the system clock; a zero or negative sleep returns at once.
 */
#include "base/clock.h"

#include <thread>

namespace base {
namespace {

class SystemClock : public Clock {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }
  void Sleep(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }
};

}  // namespace

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace base
