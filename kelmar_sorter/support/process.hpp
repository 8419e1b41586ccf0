// The one child-process runner of the program: argument vectors only (never a shell), standard
// output and error captured concurrently, a timeout that kills the child (and what it started),
// UTF-8 decoding with replacement, executable lookup on the search path. On Windows the same
// functions start children without a console window. Thread-safe: each call owns its child.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelmar_sorter {

struct ProcessOptions {
  double timeout_seconds = 0;                      // 0: wait without limit
  std::map<std::string, std::string> environment;  // added to (or replacing in) the inherited environment
  std::filesystem::path working_directory;         // empty: inherited
  std::string input;                               // written to standard input, which is then closed
};

struct ProcessOutcome {
  int exit_code = -1;  // the exit status; 128 + signal when killed by a signal
  bool timed_out = false;
  std::string out;  // decoded as UTF-8, bad bytes replaced
  std::string err;
};

// Runs argv[0] (a path, or a name looked up on the search path) to completion. A program that
// cannot be started raises FileNotFoundError / PermissionDeniedError / IoError.
ProcessOutcome run_command(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Windows hosts: starts argv[0] (a full path) hidden and without a console window, in
// `options.working_directory` with `options.environment` added, and does not wait for it: it
// outlives this program. Its input is empty and its outputs go to `output_log` (created or
// emptied); no other handle of this program reaches it. Raises like run_command when it cannot be
// started. (The POSIX installer detaches its shell itself.)
void start_detached(const std::vector<std::string>& argv, const ProcessOptions& options,
                    const std::filesystem::path& output_log);

// The inherited environment with `extra` added (or replacing), as "NAME=VALUE" entries.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra);

// Full path of an executable found on PATH (with the platform's executable extensions on
// Windows), or nothing.
std::optional<std::filesystem::path> find_executable(const std::string& name);

// A long-lived child that talks in lines over its standard input and output; standard error is
// drained in the background (its last line is kept for error messages). Not thread-safe: one
// caller at a time.
class LineProcess {
 public:
  LineProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment);
  ~LineProcess();
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  // Sends one line (a newline is added) and waits for one line of answer. Fails with IoError
  // when the child has ended, closes its output or exceeds `timeout_seconds` (the child is then
  // killed).
  std::string exchange(const std::string& line, double timeout_seconds);
  bool alive() const { return pid_ > 0; }
  // The last non-empty line the child wrote to standard error.
  std::string last_error_line() const;

 private:
  void stop();
  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string pending_;
  std::string err_tail_;
};

}  // namespace kelmar_sorter
