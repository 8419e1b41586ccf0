// The POSIX host's part of RunningProgram: posix_spawn with a pipe, SIGTERM, waitpid.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/running_program.hpp"

extern char** environ;

namespace kelmar_test {

void RunningProgram::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the child in the order they were added: first standard output becomes the
  // pipe's write end, then the read end, which only the parent uses, is closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  // posix_spawn wants a null-terminated array of writable pointers, so raw points into args, a
  // copy that must outlive the call.
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // An inherited entry gives way to one of the same name in env: with PATH in env, the inherited
    // PATH=... is left out, so the child never gets that name twice.
    if (!env.contains(entry.substr(0, entry.find('=')))) entries.push_back(entry);
  }
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> raw_env;
  for (auto& e : entries) raw_env.push_back(e.data());
  raw_env.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), raw_env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent has closed its write end by now. Otherwise a read would never reach end of file,
  // even after the child had ended.
  child_ = pid;
  output_ = out[0];
}

long long RunningProgram::read_output(char* buffer, std::size_t size) {
  const ssize_t n = ::read(static_cast<int>(output_), buffer, size);
  // A failed read is reported as 0, the same as end of file, so a reading loop ends on either.
  return n < 0 ? 0 : n;
}

int RunningProgram::request_stop_and_wait() {
  ::kill(static_cast<pid_t>(child_), SIGTERM);
  int status = 0;
  ::waitpid(static_cast<pid_t>(child_), &status, 0);
  // A program that handles SIGTERM and exits with 3 gives 3; one that the signal itself ends has
  // no exit code and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void RunningProgram::close_output() {
  ::close(static_cast<int>(output_));
}

}  // namespace kelmar_test
