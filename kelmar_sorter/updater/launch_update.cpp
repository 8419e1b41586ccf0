/*
 * Refuses a package unless its SHA-256 and its entries pass, then hands the install to a separate
 * script and waits for its report. The hash is compared before the package is opened as an
 * archive, and the payload prefix found there goes into the script. The script lies in a fresh
 * control folder, through which the installer also reports.
 */
#include "kelmar_sorter/updater/launch_update.hpp"

#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/updater/installer_host.hpp"

namespace kelmar_sorter {
namespace {

// Lower-casing lets a manifest with upper-case digits match. Text that fails the format check
// comes back empty, which the caller treats as a refusal.
std::string normalized_sha256(std::string_view text) {
  std::string hex = trim(text);
  for (auto& c : hex) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return is_sha256_hex(hex) ? hex : "";
}

}  // namespace

fs::path launch_atomic_update(const fs::path& package_path, const fs::path& install_root,
                              std::string_view expected_sha256, std::string_view executable_name, long long process_id,
                              const std::vector<std::string>& program_arguments,
                              const std::map<std::string, std::string>& program_environment) {
  const fs::path package = resolve_path(expand_user(package_path));
  const std::string expected = normalized_sha256(expected_sha256);
  if (expected.empty()) throw UpdateArchiveError("更新清单没有有效的 sha256，已取消安装");
  std::error_code ec;
  if (!fs::is_regular_file(package, ec)) throw UpdateArchiveError("更新包不存在：" + path_text(package));
  if (file_sha256(package) != expected) throw UpdateArchiveError("更新包校验失败，已取消安装");
  const ArchiveLayout layout = inspect_update_archive(package, executable_name);

  const InstallerChannel channel = make_installer_channel(fs::temp_directory_path() / "KelmarSorterUpdater");
  fs::path script_path;
  try {
    const HostInstallerScript script = build_host_installer_script(package, install_root, executable_name,
                                                                   process_id > 0 ? process_id : current_process_id(),
                                                                   layout.payload_prefix, channel, program_arguments);
    script_path = channel.folder / ("install" + script.file_suffix);
    atomic_write_file(script_path, script.bytes);
    fs::permissions(script_path, fs::perms::owner_all, fs::perm_options::replace, ec);
    start_host_installer(script_path, package.parent_path() / "installer.log", fs::temp_directory_path(),
                         program_environment);
  } catch (...) {
    remove_installer_channel(channel);
    throw;
  }
  // Stands outside the try block because this call removes the control folder itself when it
  // throws.
  await_installer_report(channel);
  // The installer removes the control folder at its end, so the script may already be gone when
  // the caller uses this path.
  return script_path;
}

}  // namespace kelmar_sorter
