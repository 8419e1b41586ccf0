// The operator's text for an error that reaches the page. The program's own refusals are written
// for the operator already and pass unchanged; texts of libraries and of the core's internal
// checks (a file system error, a network library's reason, an internal digest check) become the
// program's own message, and the raw text is for the log only. Pure functions; any thread.
#pragma once

#include <exception>
#include <string>

namespace kelmar_sorter {

struct OperatorMessage {
  std::string text;    // what the operator reads
  std::string detail;  // the raw text when `text` replaces it, else empty
};

OperatorMessage operator_message(const std::exception& error);

// The log's line for it: the operator's text, with the raw text after it when they differ.
std::string log_line(const OperatorMessage& message);

}  // namespace kelmar_sorter
