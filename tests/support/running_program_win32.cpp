// The Windows host's part of RunningProgram: CreateProcessW with a pipe for standard output. The
// stop request is the program's named stop event; Ctrl+Break (the child has a process group of its
// own, so it reaches it alone) is asked too, for a console that can carry it.
#include <gtest/gtest.h>

#include "kelmar_sorter/support/host_win32.hpp"
#include "kelmar_sorter/support/process.hpp"
#include "support/running_program.hpp"

namespace kelmar_test {

namespace {

HANDLE handle_of(std::intptr_t value) {
  return reinterpret_cast<HANDLE>(value);
}

}  // namespace

void RunningProgram::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  // TRUE makes both ends of the pipe inheritable. The read end is taken back below, so the child
  // inherits only the end it writes to.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  EXPECT_TRUE(CreatePipe(&read, &write, &inheritable, 0));
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  // CreateProcessW takes one command line and not a vector, and it may write into that buffer,
  // hence a local string passed as data().
  std::wstring line;
  for (const auto& arg : argv)
    line += (line.empty() ? L"" : L" ") + kelmar_sorter::quoted_argument(kelmar_sorter::wide_text(arg));
  // An environment block is a run of entries that each end in a null, with one more null after the
  // last: A=1, null, B=2, null, null. Its wide characters need CREATE_UNICODE_ENVIRONMENT below.
  std::wstring block;
  for (const auto& entry : kelmar_sorter::merged_environment(env)) block += kelmar_sorter::wide_text(entry) + L'\0';
  block += L'\0';
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // With this flag the three handles below replace the child's defaults; they reach it only
  // because CreateProcessW is told to inherit handles.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  EXPECT_TRUE(CreateProcessW(kelmar_sorter::wide_text(argv[0]).c_str(), line.data(), nullptr, nullptr, TRUE,
                             CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup,
                             &info))
      << "cannot start " << argv[0];
  // While the parent held a write end, ReadFile would keep waiting after the child had ended.
  CloseHandle(write);
  CloseHandle(info.hThread);
  process_id_ = info.dwProcessId;
  // The process handle stays open for request_stop_and_wait, which closes it; close_output closes
  // the read end.
  child_ = reinterpret_cast<std::intptr_t>(info.hProcess);
  output_ = reinterpret_cast<std::intptr_t>(read);
}

long long RunningProgram::read_output(char* buffer, std::size_t size) {
  DWORD got = 0;
  // Once the last writer is gone ReadFile fails with a broken pipe, so failure is the normal end
  // of the output and is reported as 0.
  if (!ReadFile(handle_of(output_), buffer, static_cast<DWORD>(size), &got, nullptr)) return 0;
  return got;
}

int RunningProgram::request_stop_and_wait() {
  HANDLE process = handle_of(child_);
  // The event opens only if one of that name exists; without it the Ctrl+Break below is the only
  // request.
  if (HANDLE stop = OpenEventW(EVENT_MODIFY_STATE, FALSE, kelmar_sorter::stop_event_name(process_id_).c_str())) {
    SetEvent(stop);
    CloseHandle(stop);
  }
  GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, process_id_);
  // The wait is bounded so that a program which ignores the request fails its test instead of
  // hanging the run. The second wait lets the termination finish, so that the exit code read below
  // is final.
  if (WaitForSingleObject(process, 10000) == WAIT_TIMEOUT) {
    ADD_FAILURE() << "the program did not end on its stop request within 10 s";
    TerminateProcess(process, 1);
    WaitForSingleObject(process, INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  // This uses up the handle in child_, so the function may run once for each start.
  CloseHandle(process);
  return static_cast<int>(code);
}

void RunningProgram::close_output() {
  CloseHandle(handle_of(output_));
}

}  // namespace kelmar_test
