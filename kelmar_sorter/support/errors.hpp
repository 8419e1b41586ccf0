// Error kinds of the program. Every error's what() is the operator's text: refusals travel up
// unchanged to the command line (status 1, message on stderr) or to the bridge (`ok` false).
// The kinds mirror roles, so callers can tell "bad value" from "missing file" without parsing text.
#pragma once

#include <stdexcept>
#include <string>

namespace kelmar_sorter {

// Base of every error the program raises on purpose.
class Error : public std::runtime_error {
 public:
  // what() is C text, which a NUL (a path from a damaged file may hold one) would cut short:
  // each NUL shows as "\0" instead, so the message keeps what follows it.
  explicit Error(const std::string& message);
  explicit Error(const char* message) : Error(std::string(message)) {}
};

// A value (argument, file content, manifest field) that is not acceptable.
class InvalidValueError : public Error {
 public:
  using Error::Error;
};

// A step that could not be carried out (peer failures, refused states).
class RuntimeError : public Error {
 public:
  using Error::Error;
};

class FileNotFoundError : public Error {
 public:
  using Error::Error;
};

class FileExistsError : public Error {
 public:
  using Error::Error;
};

class PermissionDeniedError : public Error {
 public:
  using Error::Error;
};

// Reading or writing a file or stream failed for another reason.
class IoError : public Error {
 public:
  using Error::Error;
};

// The program's own refusal kinds, all invalid values.
// An incomplete, modified or unsafe undo manifest (or the organize result it would be built from).
class UndoManifestError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// An update manifest that cannot be trusted or used.
class UpdateManifestError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// An update package that is unsafe or unreadable; nothing of it is extracted.
class UpdateArchiveError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// Raises the error kind that fits errno `err` (ENOENT → FileNotFoundError, EACCES/EPERM →
// PermissionDeniedError, EEXIST → FileExistsError, else IoError) with `message`.
[[noreturn]] void throw_for_errno(int err, const std::string& message);

}  // namespace kelmar_sorter
