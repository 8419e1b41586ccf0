#include "kelmar_sorter/support/errors.hpp"

#include <cerrno>

namespace kelmar_sorter {

void throw_for_errno(int err, const std::string& message) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      throw FileNotFoundError(message);
    case EACCES:
    case EPERM:
    case EROFS:
      throw PermissionDeniedError(message);
    case EEXIST:
      throw FileExistsError(message);
    default:
      throw IoError(message);
  }
}

}  // namespace kelmar_sorter
