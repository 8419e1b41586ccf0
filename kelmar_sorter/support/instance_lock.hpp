// One running program per working folder: two programs on one folder would both plan, number and
// copy, and each would keep its own undo record. The first start takes an exclusive lock on
// "{folder}/.kelmar-instance.lock" and holds it while it runs; the system releases it when the
// process ends, however it ends. The holder writes its process id into the file, so that a second
// start can ask it to show its window. One implementation file per platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kelmar_sorter {

inline constexpr const char* INSTANCE_LOCK_FILE = ".kelmar-instance.lock";

class InstanceLock {
 public:
  // The lock of `folder` (created when missing); nothing when another process holds it.
  // Raises IoError when the lock file cannot be opened at all.
  static std::optional<InstanceLock> acquire(const std::filesystem::path& folder);
  // The process id the holder wrote; 0 when unknown.
  static long long holder(const std::filesystem::path& folder);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

}  // namespace kelmar_sorter
