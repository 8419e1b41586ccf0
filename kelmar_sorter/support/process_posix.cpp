// POSIX implementation of the process runner: posix_spawn, pipes, poll.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/process.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {
namespace {

using Clock = std::chrono::steady_clock;

// Owns both ends of a pipe: fds[0] reads, fds[1] writes, and -1 marks an end that is closed or
// handed on. The destructor closes what is left, also when `spawn` throws.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    // With O_CLOEXEC the child keeps none of these descriptors, only the copies that dup2 makes
    // for it.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw IoError(std::string("pipe: ") + std::strerror(errno));
  }
  ~Pipe() { close_both(); }
  void close_read() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void close_write() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  void close_both() {
    close_read();
    close_write();
  }
  int release_read() {
    const int fd = fds[0];
    fds[0] = -1;
    return fd;
  }
  int release_write() {
    const int fd = fds[1];
    fds[1] = -1;
    return fd;
  }
};

// Starts the child in its own process group, so that a timeout can kill everything it started.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
            const std::filesystem::path& cwd, Pipe& in, Pipe& out, Pipe& err) {
  if (argv.empty()) throw InvalidValueError("empty command");
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    const auto found = find_executable(program);
    if (!found) throw FileNotFoundError("command not found: " + program);
    program = found->string();
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fds[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Group 0 makes a new group whose id is the child's own pid, which `kill_group` relies on. The
  // empty mask and the default SIGPIPE keep this process's blocked signals and SIGPIPE handling
  // from reaching the child.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  std::vector<std::string> env_items = merged_environment(environment);
  // `envp` and `args` point into `env_items` and `arg_copy`, so those vectors must stay unchanged
  // until posix_spawn returns; both pointer lists end with null.
  std::vector<char*> envp, args;
  for (auto& item : env_items) envp.push_back(item.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_copy = argv;
  arg_copy[0] = program;
  for (auto& arg : arg_copy) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child's ends must be closed here: while this process held a write end, reading the outputs
  // would never reach their end.
  in.close_read();
  out.close_write();
  err.close_write();
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) throw_for_errno(rc, "cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Reaps the child, after which its pid may be given to another process. A child killed by SIGKILL
// (9) gives 128 + 9 = 137.
int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// A negative pid addresses the whole process group. Callers do this before `wait_exit`, while the
// unreaped child still keeps its pid from being reused.
void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Never negative, because poll takes a negative time as no limit. Less than a millisecond left
// counts as 0, and the cap of 2^30 ms keeps the value within an int.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

}  // namespace

std::optional<std::filesystem::path> find_executable(const std::string& name) {
  if (name.empty()) return std::nullopt;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The `<=` lets the empty piece after a last colon count: "/bin:" gives "/bin" and then ".".
  while (start <= dirs.size()) {
    const auto colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

// Feeds the input and collects both outputs in one poll loop, so that a child blocked on one full
// pipe does not stall the others.
ProcessOutcome run_command(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Pipe in, out, err;
  const pid_t pid = spawn(argv, options.environment, options.working_directory, in, out, err);
  const bool limited = options.timeout_seconds > 0;
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<long long>(options.timeout_seconds * 1000));

  ProcessOutcome outcome;
  std::string raw_out, raw_err;
  std::size_t input_sent = 0;
  // Taken out of `in`, so this function must close it itself: at once for empty input, after the
  // last byte, or after the loop.
  const int in_fd = in.release_write();
  int write_fd = in_fd;
  if (options.input.empty()) {
    ::close(write_fd);
    write_fd = -1;
  } else {
    ::fcntl(write_fd, F_SETFL, O_NONBLOCK);
  }
  // poll skips entries with a negative descriptor, so -1 retires a finished stream.
  pollfd fds[3] = {{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}, {write_fd, POLLOUT, 0}};
  char buf[65536];
  // Ends when both outputs have reached their end, even if some input is still unsent.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const int wait_ms = limited ? remaining_ms(deadline) : -1;
    if (limited && wait_ms == 0) {
      outcome.timed_out = true;
      break;
    }
    const int ready = ::poll(fds, 3, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? raw_out : raw_err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // Retires the entry only; `out` and `err` still own the descriptors and close them on
        // return.
        fds[i].fd = -1;
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(fds[2].fd, options.input.data() + input_sent, options.input.size() - input_sent);
      if (n > 0) input_sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) input_sent = options.input.size();
      if (input_sent >= options.input.size()) {
        ::close(fds[2].fd);
        fds[2].fd = -1;
        write_fd = -1;
      }
    }
  }
  if (write_fd >= 0) ::close(write_fd);
  if (outcome.timed_out) kill_group(pid);
  outcome.exit_code = wait_exit(pid);
  // Decoded only once complete, so a character split between two reads stays whole.
  outcome.out = decode_utf8_replace(raw_out);
  outcome.err = decode_utf8_replace(raw_err);
  return outcome;
}

LineProcess::LineProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment) {
  Pipe in, out, err;
  pid_ = spawn(argv, environment, {}, in, out, err);
  in_fd_ = in.release_write();
  out_fd_ = out.release_read();
  // Standard error is made non-blocking, so that draining it in `exchange` stops once it is empty.
  err_fd_ = err.release_read();
  ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

LineProcess::~LineProcess() {
  stop();
}

// Can run again without effect, since everything it releases is set to -1. Only this makes
// `alive()` false: a child that ended by itself is noticed in the next `exchange`.
void LineProcess::stop() {
  if (in_fd_ >= 0) ::close(in_fd_);
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
  in_fd_ = out_fd_ = err_fd_ = -1;
  if (pid_ > 0) {
    kill_group(pid_);
    wait_exit(pid_);
  }
  pid_ = -1;
}

std::string LineProcess::exchange(const std::string& line, double timeout_seconds) {
  if (pid_ <= 0) throw IoError("helper process is not running");
  const std::string message = line + "\n";
  std::size_t sent = 0;
  while (sent < message.size()) {
    const ssize_t n = ::write(in_fd_, message.data() + sent, message.size() - sent);
    if (n < 0) {
      if (errno == EINTR) continue;
      stop();
      throw IoError("helper process ended unexpectedly");
    }
    sent += static_cast<std::size_t>(n);
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000));
  char buf[65536];
  for (;;) {
    // Text after the newline stays for the next call: "a\nb" answers "a" and keeps "b". Answers
    // are matched to lines by order alone.
    const auto newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string answer = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return answer;
    }
    const int wait_ms = remaining_ms(deadline);
    if (wait_ms == 0) {
      stop();
      throw IoError("helper process did not answer in time");
    }
    // Both outputs are watched, since a child blocked on a full error pipe would never answer.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) {
      stop();
      throw IoError("helper process cannot be read");
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      const ssize_t n = ::read(err_fd_, buf, sizeof buf);
      if (n > 0) {
        err_tail_.append(buf, static_cast<std::size_t>(n));
        // Keeps the newest 8192 bytes: 9000 lose the first 808.
        if (err_tail_.size() > 8192) err_tail_.erase(0, err_tail_.size() - 8192);
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n > 0) {
        pending_.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // Collect what the child still wrote to standard error before it ended.
        ssize_t m;
        while ((m = ::read(err_fd_, buf, sizeof buf)) > 0) err_tail_.append(buf, static_cast<std::size_t>(m));
        // Must follow the drain above, since it closes `err_fd_`; `err_tail_` stays for
        // `last_error_line()`.
        stop();
        throw IoError("helper process ended unexpectedly");
      }
    }
  }
}

}  // namespace kelmar_sorter
