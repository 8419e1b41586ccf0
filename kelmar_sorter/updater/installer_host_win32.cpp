// Windows hosts: the PowerShell installer. Starting it (hidden, detached, its output in the log)
// comes with the Windows release of self-update; until then an update is refused with a message.
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/host_win32.hpp"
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

void start_host_installer(const fs::path&, const fs::path&, const fs::path&,
                          const std::map<std::string, std::string>&) {
  throw RuntimeError("此版本在 Windows 上还不能自动安装更新，请手动下载新版本");
}

long long current_process_id() {
  return static_cast<long long>(GetCurrentProcessId());
}

}  // namespace kelmar_sorter
