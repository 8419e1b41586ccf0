/*
 * Serves the real clock and sleep unless set_test_clock has installed replacements, which one
 * mutex-guarded, process-wide record holds.
 */
#include "kelmar_sorter/support/clock.hpp"

#include <mutex>
#include <thread>

namespace kelmar_sorter {
namespace {

struct TestClock {
  std::mutex mutex;
  std::function<SystemTime()> now;
  std::function<void(double)> pause;
};

TestClock& test_clock() {
  static TestClock clock;
  return clock;
}

}  // namespace

SystemTime clock_now() {
  TestClock& clock = test_clock();
  std::function<SystemTime()> now;
  {
    // The function is copied under the lock and called after it is released, so a replacement may
    // itself call into this clock without deadlock.
    std::lock_guard lock(clock.mutex);
    now = clock.now;
  }
  return now ? now() : std::chrono::system_clock::now();
}

void pause_for(double seconds) {
  TestClock& clock = test_clock();
  std::function<void(double)> pause;
  {
    std::lock_guard lock(clock.mutex);
    pause = clock.pause;
  }
  if (pause) return pause(seconds);
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Both are replaced together: passing `now` alone brings real waits back.
void set_test_clock(std::function<SystemTime()> now, std::function<void(double)> pause) {
  TestClock& clock = test_clock();
  std::lock_guard lock(clock.mutex);
  clock.now = std::move(now);
  clock.pause = std::move(pause);
}

}  // namespace kelmar_sorter
