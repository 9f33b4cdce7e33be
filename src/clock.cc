#include "clock.h"

#include <cerrno>
#include <cmath>
#include <ctime>

namespace agent {

void RealClock::sleep(double seconds) {
  if (!(seconds > 0)) return;
  timespec request{};
  request.tv_sec = static_cast<time_t>(seconds);
  request.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
  // A signal delivered to this thread must not shorten the wait.
  while (nanosleep(&request, &request) != 0 && errno == EINTR) {
  }
}

double RealClock::now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

}  // namespace agent
