// One running kelmar-sorter in a serving mode (`--serve`, `--demo`): started with extra
// environment entries, its one ready line read from standard output (the address with the
// token), stopped with SIGTERM when the test ends. Calls go to its bridge over real HTTP.
#pragma once

#include <sys/types.h>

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

  // SIGTERM; the exit status and whatever came on standard output after the ready line.
  std::pair<int, std::string> stop();
  const std::string& line() const { return line_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  kelmar_sorter::HttpResponse post(const std::string& operation, const std::string& body = "",
                                   std::optional<std::string> token = std::nullopt,
                                   kelmar_sorter::HttpHeaders extra = {}) const;

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string line_;
  int port_ = 0;
  std::string token_;
};

}  // namespace kelmar_test
