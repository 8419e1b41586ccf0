// The program's clock and pauses. Everything that asks for the current time or waits goes
// through here, so that tests can fix the time (manifest expiry, log and state times) and skip
// waits without changing the code under test. Thread-safe.
#pragma once

#include <chrono>
#include <functional>

namespace kelmar_sorter {

using SystemTime = std::chrono::system_clock::time_point;

SystemTime clock_now();
// Waits `seconds` (nothing for zero or less).
void pause_for(double seconds);

// Replaces the clock and the pauses of this process; an empty function restores the real one.
void set_test_clock(std::function<SystemTime()> now, std::function<void(double)> pause = {});

}  // namespace kelmar_sorter
