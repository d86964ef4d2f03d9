// An injectable clock. Every sleep, poll and time stamp of the system goes
// through a Clock, so that tests of back-off, retries and time-outs run
// without waiting.
#ifndef QUILLON_BASE_CLOCK_H_
#define QUILLON_BASE_CLOCK_H_

#include <chrono>
#include <functional>
#include <vector>

namespace base {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  virtual void Sleep(Duration d) = 0;
};

// The process-wide real clock.
Clock& RealClock();

// A clock that moves only when slept on. It records every sleep, and can
// call a hook on each one (to change the world while "time passes").
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::seconds(1700000000)))
      : now_(start) {}
  Time Now() const override { return now_; }
  void Sleep(Duration d) override {
    sleeps_.push_back(d);
    now_ += std::chrono::duration_cast<Time::duration>(d);
    if (on_sleep_) on_sleep_(d);
  }
  void Advance(Duration d) { now_ += std::chrono::duration_cast<Time::duration>(d); }
  const std::vector<Duration>& Sleeps() const { return sleeps_; }
  void OnSleep(std::function<void(Duration)> hook) { on_sleep_ = std::move(hook); }

 private:
  Time now_;
  std::vector<Duration> sleeps_;
  std::function<void(Duration)> on_sleep_;
};

}  // namespace base

#endif  // QUILLON_BASE_CLOCK_H_
