// A clock whose sleeps return at once and are recorded; time advances by each sleep.
// `on_sleep` runs inside every sleep, so a test can act "while" the code waits.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "clock.h"

namespace agent_test {

class FakeClock : public agent::Clock {
 public:
  void sleep(double seconds) override {
    std::function<void(double)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sleeps_.push_back(seconds);
      now_ += seconds;
      hook = on_sleep;
    }
    if (hook) hook(seconds);
  }
  double now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  std::vector<double> sleeps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }

  std::function<void(double)> on_sleep;

 private:
  mutable std::mutex mutex_;
  std::vector<double> sleeps_;
  double now_ = 0;
};

}  // namespace agent_test
