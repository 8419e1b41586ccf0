// Windows implementation of the process runner: CreateProcessW with a hidden window and no console,
// pipes, a job object that takes the child's own children with it on a timeout, PATH + PATHEXT
// lookup. A `.cmd` or `.bat` runs through cmd.exe, which parses its command line by rules of its
// own: an argument that holds one of cmd.exe's special characters is refused, never escaped into
// something that could run a command.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "kelmar_sorter/support/environment.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/file_io.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/host_win32.hpp"
#include "kelmar_sorter/support/process.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {
namespace {

using Clock = std::chrono::steady_clock;

// The exit status of a child ended on a timeout, as SIGKILL's on POSIX.
constexpr UINT KILLED_STATUS = 128 + 9;

// Keeps empty pieces, which the callers skip: "a;;b" gives "a", "" and "b", and empty text gives
// one empty piece. The min turns a failed find into the end of the text.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(';', start), text.size());
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool is_batch_file(const fs::path& program) {
  const std::string extension = to_lower(path_text(program.extension()));
  return extension == ".cmd" || extension == ".bat";
}

// `program` takes the place of argv[0], so the arguments start at index 1. An ordinary program
// gets each one through `quoted_argument`; a batch file gets a command line for cmd.exe, where
// a.cmd with the argument x becomes /d /v:off /s /c ""a.cmd" "x"".
std::wstring command_line(const fs::path& program, const std::vector<std::string>& argv) {
  if (!is_batch_file(program)) {
    std::wstring line = quoted_argument(program.wstring());
    for (std::size_t i = 1; i < argv.size(); ++i) line += L" " + quoted_argument(wide_text(argv[i]));
    return line;
  }
  // cmd.exe /d /s /c "…": no AutoRun commands, and the outer quotes stripped as they are.
  std::wstring line = L"/d /v:off /s /c \"\"" + program.wstring() + L"\"";
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // Checked before the argument goes between plain quotes: a quote in it would end them, and
    // cmd.exe expands % even inside them.
    if (arg.find_first_of("%^&|<>\"!\r\n") != std::string::npos) {
      throw InvalidValueError("参数含有命令行特殊字符（% ^ & | < > \" ! 或换行），不能交给 " +
                              path_text(program.filename()) + ": " + arg);
    }
    line += L" \"" + wide_text(arg) + L"\"";
  }
  return line + L"\"";
}

// The inherited environment with `extra` added or replacing (names compared without case),
// sorted as Windows expects its environment blocks.
std::wstring environment_block(const std::map<std::string, std::string>& extra) {
  // The key is the upper-case name and the entry keeps the original spelling: an inherited Path
  // and an extra PATH share one key, and the name and value from `extra` win.
  std::map<std::string, std::pair<std::string, std::string>> merged;
  for (const auto& [name, value] : environment_entries()) merged[to_upper(name)] = {name, value};
  for (const auto& [name, value] : extra) merged[to_upper(name)] = {name, value};
  std::wstring block;
  for (const auto& [key, entry] : merged) block += wide_text(entry.first + "=" + entry.second) + L'\0';
  // Each entry ends with a zero, and one more zero ends the block.
  block += L'\0';
  return block;
}

// Sole owner of a Windows handle, movable but not copyable. Both null and INVALID_HANDLE_VALUE
// count as nothing to close, since CreateFileW reports failure with the latter and
// CreateJobObjectW with null.
struct Handle {
  HANDLE value = nullptr;
  Handle() = default;
  explicit Handle(HANDLE h) : value(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : value(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      value = other.release();
    }
    return *this;
  }
  void reset() {
    if (value && value != INVALID_HANDLE_VALUE) CloseHandle(value);
    value = nullptr;
  }
  HANDLE release() {
    const HANDLE h = value;
    value = nullptr;
    return h;
  }
};

// A pipe whose child end (read for standard input, write for the outputs) is inheritable.
struct Pipe {
  Handle read, write;
  explicit Pipe(bool child_reads) {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, nullptr, 0)) throw IoError("pipe: " + errno_text(set_errno_from_last_error()));
    read.value = r;
    write.value = w;
    // Only the child's end is marked. If the child also inherited the write end of its own input,
    // it would never see that input end.
    SetHandleInformation(child_reads ? r : w, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
};

// The handles a child inherits, and no others, even while other threads start children of their
// own (a listening socket living on in a child would keep its port).
class InheritOnly {
 public:
  explicit InheritOnly(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    memory_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memory_.data());
    if (InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      // The list keeps a pointer to the handle array instead of copying it, so `handles_` and
      // `memory_` must stay in place and unchanged for as long as the list is in use.
      if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                    handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
        list_ = list;
      } else {
        DeleteProcThreadAttributeList(list);
      }
    }
  }
  ~InheritOnly() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST attributes() const { return list_; }
  DWORD flag() const { return list_ ? EXTENDED_STARTUPINFO_PRESENT : 0; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> memory_;
  // Set only when both setup calls succeeded; null means there is no list to delete or pass on.
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Closing `job` ends the processes still in it, because `spawn` sets the kill-on-close limit. A
// `Child` must therefore be kept for as long as the child is to run.
struct Child {
  Handle process;
  Handle job;
};

// Starts the child hidden, without a console window, in a job of its own.
Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
            const fs::path& cwd, Pipe& in, Pipe& out, Pipe& err) {
  if (argv.empty()) throw InvalidValueError("empty command");
  fs::path program = path_from_text(argv[0]);
  if (!program.has_parent_path()) {
    const auto found = find_executable(argv[0]);
    if (!found) throw FileNotFoundError("command not found: " + argv[0]);
    program = *found;
  }
  std::wstring line = command_line(program, argv);
  std::wstring application = program.wstring();
  if (is_batch_file(program)) {
    // cmd.exe is named by its full path in the system folder, so no search decides which one runs.
    wchar_t system[MAX_PATH];
    const UINT size = GetSystemDirectoryW(system, MAX_PATH);
    application = std::wstring(system, size) + L"\\cmd.exe";
    line = L"cmd.exe " + line;
  }
  std::wstring block = environment_block(environment);

  InheritOnly listed({in.read.value, out.write.value, err.write.value});
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = in.read.value;
  startup.StartupInfo.hStdOutput = out.write.value;
  startup.StartupInfo.hStdError = err.write.value;
  startup.lpAttributeList = listed.attributes();
  const std::wstring folder = cwd.empty() ? std::wstring() : cwd.wstring();
  PROCESS_INFORMATION info{};
  // CREATE_SUSPENDED holds the child until it has been put in its job; otherwise it could first
  // start processes outside the job, which `kill_tree` would miss.
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | listed.flag();
  const BOOL started = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, flags, block.data(),
                                      folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &info);
  // Read before the resets below, because closing a handle can change the last error.
  const DWORD error = GetLastError();
  // This process gives up the child's ends on success and failure alike; a write end kept here
  // would leave the output readers waiting without end.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  if (!started) {
    const int err_no = errno_of_win32(error);
    throw_for_errno(err_no, "cannot start " + argv[0] + ": " + errno_text(err_no));
  }
  Child child;
  child.process.value = info.hProcess;
  child.job.value = CreateJobObjectW(nullptr, nullptr);
  if (child.job.value) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(child.job.value, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    AssignProcessToJobObject(child.job.value, info.hProcess);
  }
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  return child;
}

// Ends the whole job, or the one process when there is no job or the job cannot be ended.
void kill_tree(Child& child) {
  if (!child.job.value || !TerminateJobObject(child.job.value, KILLED_STATUS))
    TerminateProcess(child.process.value, KILLED_STATUS);
}

// Waits without limit. A status beyond the int range turns negative: 0xC0000005 becomes
// -1073741819.
int wait_exit(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return static_cast<int>(code);
}

// Runs on a thread of its own until the last write end of the pipe is closed. `into` belongs to
// the caller, who may touch it only after joining that thread.
void read_all(HANDLE pipe, std::string& into) {
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) into.append(buf, got);
}

// What a line child owns besides the handles in LineProcess: its job.
std::mutex g_jobs_lock;
// Keyed by `pid_`, which on Windows holds the value of the process handle, not a process id. The
// entry keeps that handle open, so its value stays unique while the entry exists. Guarded by
// `g_jobs_lock`.
std::map<int, Child> g_children;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Bytes waiting in a pipe; -1 when the writer has closed it.
long long available(int fd) {
  DWORD bytes = 0;
  if (!PeekNamedPipe(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), nullptr, 0, nullptr, &bytes, nullptr)) return -1;
  return bytes;
}

// On success the descriptor owns the handle, and _close closes both; on failure `handle` keeps it
// and the result is -1. Binary mode leaves line ends untranslated.
int crt_descriptor(Handle& handle, int flags) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle.value), flags | _O_BINARY);
  if (fd >= 0) handle.release();
  return fd;
}

}  // namespace

// Goes through the PATH folders in order and, within each, the PATHEXT extensions in order; the
// first file found wins.
std::optional<fs::path> find_executable(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::vector<std::string> extensions;
  const std::string pathext = environment_variable("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD");
  for (const auto& extension : split_list(pathext))
    if (!extension.empty()) extensions.push_back(extension);
  const fs::path given = path_from_text(name);
  const auto executable = [&](const fs::path& candidate) -> std::optional<fs::path> {
    // A name with an extension of its own is taken as it is; else each PATHEXT extension in turn.
    std::error_code ec;
    if (candidate.has_extension() && fs::is_regular_file(candidate, ec)) {
      const std::string extension = to_upper(path_text(candidate.extension()));
      for (const auto& known : extensions)
        if (to_upper(known) == extension) return candidate;
    }
    // For "tool.v2", whose extension is not in the default list, this tries "tool.v2.COM", then
    // "tool.v2.EXE" and so on.
    for (const auto& extension : extensions) {
      const fs::path with = path_from_text(path_text(candidate) + extension);
      if (fs::is_regular_file(with, ec)) return with;
    }
    return std::nullopt;
  };
  // A name with a folder only has its extension completed; PATH is not consulted.
  if (given.has_parent_path()) return executable(given);
  // The search path only: the current folder is not searched, so that a file dropped into a
  // material folder cannot stand in for a tool.
  for (std::string folder : split_list(environment_variable("PATH").value_or(""))) {
    // A PATH entry may stand in quotes, which are not part of the folder name.
    if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"')
      folder = folder.substr(1, folder.size() - 2);
    if (folder.empty()) continue;
    if (auto found = executable(path_from_text(folder) / given)) return found;
  }
  return std::nullopt;
}

// Unlike `spawn` this creates no job, so neither closing the handles nor the end of this program
// ends the child.
void start_detached(const std::vector<std::string>& argv, const ProcessOptions& options, const fs::path& output_log) {
  if (argv.empty()) throw InvalidValueError("empty command");
  const fs::path program = path_from_text(argv[0]);
  std::wstring line = command_line(program, argv);
  std::wstring block = environment_block(options.environment);
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  Handle log(CreateFileW(long_path(output_log).c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (input.value == INVALID_HANDLE_VALUE || log.value == INVALID_HANDLE_VALUE) {
    const int err_no = set_errno_from_last_error();
    throw_for_errno(err_no, "cannot open " + path_text(output_log) + ": " + errno_text(err_no));
  }
  InheritOnly listed({input.value, log.value});
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = input.value;
  startup.StartupInfo.hStdOutput = log.value;
  // Both outputs share one handle and so one file position; they follow each other in the log
  // instead of overwriting.
  startup.StartupInfo.hStdError = log.value;
  startup.lpAttributeList = listed.attributes();
  const std::wstring folder = options.working_directory.empty() ? std::wstring() : options.working_directory.wstring();
  PROCESS_INFORMATION info{};
  // Its own process group: a Ctrl+C or a closed console of this program does not reach it.
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | listed.flag();
  if (!CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, TRUE, flags, block.data(),
                      folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &info)) {
    const int err_no = set_errno_from_last_error();
    throw_for_errno(err_no, "cannot start " + argv[0] + ": " + errno_text(err_no));
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

// Two threads drain the outputs, a third feeds the input and this one waits for the process, so
// one full pipe does not block the rest. The threads work on local pipes and buffers, so they must
// be joined before this function returns.
ProcessOutcome run_command(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Pipe in(true), out(false), err(false);
  Child child = spawn(argv, options.environment, options.working_directory, in, out, err);
  ProcessOutcome outcome;
  std::string raw_out, raw_err;
  std::thread out_reader(read_all, out.read.value, std::ref(raw_out));
  std::thread err_reader(read_all, err.read.value, std::ref(raw_err));
  std::thread writer([&in, &options] {
    DWORD done = 0;
    std::size_t sent = 0;
    // Sends at most 1 MiB at a time, as WriteFile counts in a DWORD. A failed write, such as after
    // the child closed its input, ends the loop and drops the rest.
    while (sent < options.input.size() &&
           WriteFile(in.write.value, options.input.data() + sent,
                     static_cast<DWORD>(std::min<std::size_t>(options.input.size() - sent, 1 << 20)), &done, nullptr))
      sent += done;
    // Closing this end tells the child that its input is over; with empty input that happens at
    // once.
    in.write.reset();
  });
  const DWORD wait_ms = options.timeout_seconds > 0 ? static_cast<DWORD>(options.timeout_seconds * 1000) : INFINITE;
  if (WaitForSingleObject(child.process.value, wait_ms) == WAIT_TIMEOUT) {
    outcome.timed_out = true;
    // Must come before the joins: the threads finish once the killed processes no longer hold
    // their pipe ends.
    kill_tree(child);
  }
  writer.join();
  out_reader.join();
  err_reader.join();
  // The status is fetched here: 128 + 9 = 137 when the kill above ended the child.
  outcome.exit_code = wait_exit(child.process.value);
  outcome.out = decode_utf8_replace(raw_out);
  outcome.err = decode_utf8_replace(raw_err);
  return outcome;
}

LineProcess::LineProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment) {
  Pipe in(true), out(false), err(false);
  Child child = spawn(argv, environment, {}, in, out, err);
  in_fd_ = crt_descriptor(in.write, _O_WRONLY);
  out_fd_ = crt_descriptor(out.read, _O_RDONLY);
  err_fd_ = crt_descriptor(err.read, _O_RDONLY);
  // Windows guarantees that a handle's value fits in 32 bits.
  pid_ = static_cast<int>(reinterpret_cast<intptr_t>(child.process.value));
  std::lock_guard lock(g_jobs_lock);
  // The child moves into the table because a local `Child` would close its job at the end of this
  // constructor, and that would kill the process just started.
  g_children.emplace(pid_, std::move(child));
}

LineProcess::~LineProcess() {
  stop();
}

// After this `alive()` is false, and a second call finds nothing left to release.
void LineProcess::stop() {
  for (int* fd : {&in_fd_, &out_fd_, &err_fd_}) {
    if (*fd >= 0) _close(*fd);
    *fd = -1;
  }
  if (pid_ > 0) {
    std::lock_guard lock(g_jobs_lock);
    const auto found = g_children.find(pid_);
    if (found != g_children.end()) {
      kill_tree(found->second);
      wait_exit(found->second.process.value);
      // Erasing closes the process and job handles, so it comes last; from then on Windows may
      // reuse the handle value that served as the key.
      g_children.erase(found);
    }
  }
  pid_ = -1;
}

std::string LineProcess::exchange(const std::string& line, double timeout_seconds) {
  if (pid_ <= 0) throw IoError("helper process is not running");
  const std::string message = line + "\n";
  if (!write_all_bytes(in_fd_, message.data(), message.size())) {
    stop();
    throw IoError("helper process ended unexpectedly");
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000));
  char buf[65536];
  // Reads no more than is waiting, so that it does not block, and runs in each round so that a
  // full error pipe does not hold up the child.
  const auto drain_errors = [&] {
    for (long long n = available(err_fd_); n > 0; n = available(err_fd_)) {
      const long long got = read_some(err_fd_, buf, static_cast<std::size_t>(std::min<long long>(n, sizeof buf)));
      if (got <= 0) break;
      err_tail_.append(buf, static_cast<std::size_t>(got));
      if (err_tail_.size() > 8192) err_tail_.erase(0, err_tail_.size() - 8192);
    }
  };
  for (;;) {
    // Text after the newline stays for the next call: "a\nb" answers "a" and keeps "b".
    const auto newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string answer = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return answer;
    }
    drain_errors();
    // Anonymous pipes wait for nothing but a read: look, and read only what is there.
    const long long ready = available(out_fd_);
    if (ready < 0) {
      // Once more, for what the child wrote to standard error between the last drain and its end;
      // `stop()` then closes the descriptor.
      drain_errors();
      stop();
      throw IoError("helper process ended unexpectedly");
    }
    if (ready > 0) {
      const long long got = read_some(out_fd_, buf, static_cast<std::size_t>(std::min<long long>(ready, sizeof buf)));
      if (got > 0) pending_.append(buf, static_cast<std::size_t>(got));
      // Looks for a newline again before the time is checked, so an answer already waiting is
      // still taken after the deadline.
      continue;
    }
    if (remaining_ms(deadline) == 0) {
      stop();
      throw IoError("helper process did not answer in time");
    }
    // A short pause between looks, so that waiting does not keep a processor busy.
    Sleep(2);
  }
}

}  // namespace kelmar_sorter
