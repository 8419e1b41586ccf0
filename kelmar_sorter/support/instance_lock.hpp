// One running program per working folder: two programs on one folder would both plan, number and
// copy, and each would keep its own undo record. The first start takes an exclusive lock on
// "{folder}/.kelmar-instance.lock" and holds it while it runs; the system releases it when the
// process ends, however it ends. The holder writes its process id and what it is ("window",
// "serve") into the file, so that a second start can ask a window to show itself. One
// implementation file per platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelmar_sorter {

inline constexpr const char* INSTANCE_LOCK_FILE = ".kelmar-instance.lock";

struct InstanceHolder {
  long long process_id = 0;  // 0: unknown
  std::string role;
};

class InstanceLock {
 public:
  // The lock of `folder` (created when missing) for a program in `role`; nothing when another
  // process holds it. Raises IoError when the lock file cannot be opened at all.
  static std::optional<InstanceLock> acquire(const std::filesystem::path& folder, std::string_view role);
  // What the holder wrote.
  static InstanceHolder holder(const std::filesystem::path& folder);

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
