/*
 * Makes messages fit for C text and maps errno values to error kinds.
 */
#include "kelmar_sorter/support/errors.hpp"

#include <cerrno>

namespace kelmar_sorter {
namespace {

std::string without_nul(std::string text) {
  // Resumes two characters on, just past the inserted backslash and zero.
  for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + 2)) {
    text.replace(at, 1, "\\0");
  }
  return text;
}

}  // namespace

Error::Error(const std::string& message) : std::runtime_error(without_nul(message)) {}

void throw_for_errno(int err, const std::string& message) {
  switch (err) {
    case ENOENT:
    // ENOTDIR counts as not found: a parent in the path is not a folder.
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
