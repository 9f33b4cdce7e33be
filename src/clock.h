// The time seam: every wait of the agent goes through a Clock, so that tests can run
// lifecycle logic in milliseconds. The shipped binary always uses RealClock.
#pragma once

namespace agent {

class Clock {
 public:
  virtual ~Clock() = default;
  // Blocks the calling thread for `seconds`. Safe to call from any thread.
  virtual void sleep(double seconds) = 0;
  // Seconds on a monotonic scale.
  virtual double now() = 0;
};

class RealClock final : public Clock {
 public:
  void sleep(double seconds) override;
  double now() override;
};

// The process-wide real clock.
Clock& real_clock();

}  // namespace agent
