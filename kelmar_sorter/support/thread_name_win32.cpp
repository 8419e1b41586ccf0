/*
 * Names the calling thread and reads the name back through two kernel32 functions found at run
 * time; when a lookup yields null, setting does nothing and reading gives an empty string.
 */
#include "kelmar_sorter/support/host_win32.hpp"
#include "kelmar_sorter/support/thread_name.hpp"

namespace kelmar_sorter {

namespace {

// Windows 10 1607 and later; looked up so that the program still starts where they are missing.
template <typename Function>
Function kernel_function(const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
}

}  // namespace

void set_thread_name(std::string_view name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = kernel_function<SetDescription>("SetThreadDescription");
  if (set_description) set_description(GetCurrentThread(), wide_text(name).c_str());
}

std::string thread_name() {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  static const auto get_description = kernel_function<GetDescription>("GetThreadDescription");
  PWSTR description = nullptr;
  if (!get_description || FAILED(get_description(GetCurrentThread(), &description)) || !description) return {};
  // Copied out as UTF-8 before the LocalFree, because the system allocates the description and
  // leaves it to the caller to release.
  std::string name = utf8_text(description);
  LocalFree(description);
  return name;
}

}  // namespace kelmar_sorter
