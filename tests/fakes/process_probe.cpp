// The child the process runner's tests start on Windows, where Debian's python and sh (their
// children on Linux) cannot be captured: under Wine a Unix program runs outside the Windows pipes.
// It does what those children do there:
//   process_probe streams       4,000,000 "o" on standard output, 4,000,000 "e" and then the
//                               byte 0xFF on standard error, status 3
//   process_probe echo TEXT     TEXT, standard input and the variable KELMAR_PROBE, one per line
//   process_probe tree          starts `process_probe sleep` (which inherits its outputs), then
//                               sleeps 30 s itself: only a runner that ends what its child
//                               started returns before the grandchild lets go of the pipes
//   process_probe sleep         sleeps 30 s
// With KELMAR_PROBE_ENVIRONMENT set it only writes its whole environment, a variable a line, to
// the file that variable names and ends with status 1, whatever it was asked: put on PATH as
// another tool, it shows what a program passes on to the tools it starts.
#include <windows.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "kelmar_sorter/support/environment.hpp"
#include "kelmar_sorter/support/host_win32.hpp"
#include "kelmar_sorter/support/program.hpp"

namespace {

void write_all(DWORD which, const std::string& bytes) {
  const HANDLE out = GetStdHandle(which);
  for (std::size_t done = 0; done < bytes.size();) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
    if (!WriteFile(out, bytes.data() + done, chunk, &wrote, nullptr) || wrote == 0) return;
    done += wrote;
  }
}

std::string read_input() {
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0)
    text.append(buffer, got);
  return text;
}

int start_sleeper() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = kelmar_sorter::quoted_argument(self) + L" sleep";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) {
    std::cerr << "cannot start the sleeper: " << GetLastError() << "\n";
    return 1;
  }
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  Sleep(30000);
  return 0;
}

}  // namespace

// The environment block as the system gave it to this process, not as the runtime's copy has it.
void write_environment(const std::string& file) {
  std::string text;
  const LPWCH block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0'; entry += wcslen(entry) + 1)
    text += kelmar_sorter::utf8_text(entry) + "\n";
  FreeEnvironmentStringsW(block);
  const HANDLE out = CreateFileW(kelmar_sorter::wide_text(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD wrote = 0;
  WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
  CloseHandle(out);
}

int main(int argc, char** argv) {
  if (const auto dump = kelmar_sorter::environment_variable("KELMAR_PROBE_ENVIRONMENT")) {
    write_environment(*dump);
    return 1;
  }
  const std::vector<std::string> args = kelmar_sorter::program_arguments(argc, argv);
  const std::string mode = args.empty() ? "" : args[0];
  if (mode == "streams") {
    write_all(STD_OUTPUT_HANDLE, std::string(4000000, 'o'));
    write_all(STD_ERROR_HANDLE, std::string(4000000, 'e') + "\xFF");
    return 3;
  }
  if (mode == "echo" && args.size() == 2) {
    const std::string input = read_input();
    write_all(STD_OUTPUT_HANDLE,
              args[1] + "\n" + input + "\n" + kelmar_sorter::environment_variable("KELMAR_PROBE").value_or("") + "\n");
    return 0;
  }
  if (mode == "tree") return start_sleeper();
  if (mode == "sleep") {
    Sleep(30000);
    return 0;
  }
  std::cerr << "usage: process_probe streams | echo TEXT | tree | sleep\n";
  return 2;
}
