#include "support/running_program.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_support.hpp"

extern char** environ;

namespace kelmar_test {

RunningProgram::RunningProgram(const std::string& mode, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> argv{program_path(), mode};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!env.contains(entry.substr(0, entry.find('=')))) entries.push_back(entry);
  }
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> raw_env;
  for (auto& e : entries) raw_env.push_back(e.data());
  raw_env.push_back(nullptr);
  EXPECT_EQ(posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), raw_env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  out_fd_ = out[0];
  char c;
  while (::read(out_fd_, &c, 1) == 1 && c != '\n') line_ += c;
  const auto colon = line_.rfind(':');
  const auto slash = line_.find('/', colon);
  if (colon != std::string::npos && slash != std::string::npos)
    port_ = std::stoi(line_.substr(colon + 1, slash - colon - 1));
  const auto token_at = line_.find("token=");
  if (token_at != std::string::npos) token_ = line_.substr(token_at + 6);
}

RunningProgram::~RunningProgram() {
  if (pid_ > 0) stop();
  ::close(out_fd_);
}

std::pair<int, std::string> RunningProgram::stop() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  std::string rest;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(out_fd_, buffer, sizeof buffer)) > 0) rest.append(buffer, static_cast<std::size_t>(n));
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, rest};
}

kelmar_sorter::HttpResponse RunningProgram::post(const std::string& operation, const std::string& body,
                                                 std::optional<std::string> token,
                                                 kelmar_sorter::HttpHeaders extra) const {
  kelmar_sorter::HttpRequest request;
  request.method = "POST";
  request.url = base() + "/api/" + operation;
  request.body = body;
  request.timeout_seconds = 30;
  request.headers = std::move(extra);
  request.headers.emplace_back("X-Kelmar-Token", token ? *token : token_);
  return kelmar_sorter::http_fetch(request);
}

}  // namespace kelmar_test
