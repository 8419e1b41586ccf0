// The parts of the working folder's lock that are the same on every host: who holds it, read from
// the holder's text in the lock file, and handing the lock on.
#include "kelmar_sorter/support/instance_lock.hpp"

#include <sstream>

#include "kelmar_sorter/support/files.hpp"

namespace kelmar_sorter {

InstanceHolder InstanceLock::holder(const fs::path& folder) {
  InstanceHolder holder;
  try {
    std::istringstream text(read_file_bytes(folder / INSTANCE_LOCK_FILE));
    text >> holder.process_id >> holder.role;
  } catch (const std::exception&) {
  }
  return holder;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

}  // namespace kelmar_sorter
