// One running kelmar-sorter in a serving mode (`--serve`, `--demo`): started with extra
// environment entries, its one ready line read from standard output (the address with the
// token), stopped with a stop request (SIGTERM on POSIX) when the test ends. Calls go to its
// bridge over real HTTP. The child itself is handled by running_program_{posix,win32}.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelmar_sorter/support/http.hpp"

namespace kelmar_test {

class RunningProgram {
 public:
  RunningProgram(const std::string& mode, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {});
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // A stop request; the exit status and whatever came on standard output after the ready line.
  std::pair<int, std::string> stop();
  const std::string& line() const { return line_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  kelmar_sorter::HttpResponse post(const std::string& operation, const std::string& body = "",
                                   std::optional<std::string> token = std::nullopt,
                                   kelmar_sorter::HttpHeaders extra = {}) const;

 private:
  // The host's part: starting the child with its standard output on a pipe, reading that pipe
  // (the count, 0 at its end), the stop request with the wait for the exit status, and closing.
  void start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  long long read_output(char* buffer, std::size_t size);
  int request_stop_and_wait();
  void close_output();

  std::intptr_t child_ = -1;   // the process id, or the Windows process handle
  std::intptr_t output_ = -1;  // the reading end of its standard output
  unsigned long process_id_ = 0;
  std::string line_;
  int port_ = 0;
  std::string token_;
};

}  // namespace kelmar_test
