// Windows hosts: the PowerShell installer, started hidden and detached from the program, which
// ends once the installer has reported (the installer stops it otherwise).
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/host_win32.hpp"
#include "kelmar_sorter/support/process.hpp"
#include "kelmar_sorter/updater/installer_host.hpp"
#include "kelmar_sorter/updater/installer_script.hpp"

namespace kelmar_sorter {

HostInstallerScript build_host_installer_script(const fs::path& package_path, const fs::path& install_root,
                                                std::string_view executable_name, long long process_id,
                                                std::string_view payload_prefix, const InstallerChannel& channel,
                                                const std::vector<std::string>&) {
  // Windows PowerShell 5.1 reads a script without a byte-order mark in the ANSI code page.
  return HostInstallerScript{
      ".ps1", "\xEF\xBB\xBF" + build_atomic_installer_script(package_path, install_root, executable_name, process_id,
                                                             payload_prefix, channel)};
}

namespace {

// Windows PowerShell from the system folder, never one found on the search path: a
// powershell.exe dropped into a folder of PATH must not be what runs with the program's rights.
fs::path windows_powershell() {
  wchar_t system[MAX_PATH];
  const UINT size = GetSystemDirectoryW(system, MAX_PATH);
  if (size == 0 || size >= MAX_PATH) throw RuntimeError("找不到 Windows 系统文件夹，无法启动安装脚本");
  return fs::path(std::wstring(system, size)) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
}

}  // namespace

void start_host_installer(const fs::path& script_path, const fs::path& log_path, const fs::path& working_dir,
                          const std::map<std::string, std::string>& environment) {
  const fs::path powershell = windows_powershell();
  std::error_code ec;
  if (!fs::is_regular_file(powershell, ec)) {
    throw RuntimeError("找不到 Windows PowerShell（" + path_text(powershell) + "），无法安装更新");
  }
  ProcessOptions options;
  options.environment = environment;
  options.working_directory = working_dir;
  try {
    start_detached({path_text(powershell), "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", path_text(script_path)},
                   options, log_path);
  } catch (const std::exception& error) {
    throw RuntimeError(std::string("无法启动安装脚本: ") + error.what());
  }
}

long long current_process_id() {
  return static_cast<long long>(GetCurrentProcessId());
}

}  // namespace kelmar_sorter
