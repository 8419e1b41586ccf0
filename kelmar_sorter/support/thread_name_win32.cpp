#include "kelmar_sorter/support/host_win32.hpp"
#include "kelmar_sorter/support/thread_name.hpp"

namespace kelmar_sorter {

void set_thread_name(std::string_view name) {
  // Windows 10 1607 and later; looked up so that the program still starts where it is missing.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description) set_description(GetCurrentThread(), wide_text(name).c_str());
}

}  // namespace kelmar_sorter
