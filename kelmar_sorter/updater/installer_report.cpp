/*
 * Creates and deletes the control folder through which one install talks to this program, and
 * polls its status file until the outcome is known. The channel made first is passed to the wait,
 * which ends on a report or at the deadline. At the deadline both sides compete to create the
 * claim folder: if this program wins, the install is cancelled, and if the installer was first, a
 * short second wait follows.
 */
#include "kelmar_sorter/updater/installer_report.hpp"

#include <thread>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {
namespace {

inline constexpr auto POLL_INTERVAL = std::chrono::milliseconds(100);

// The report, once the installer has renamed it into place.
std::optional<std::string> read_report(const InstallerChannel& channel) {
  std::error_code ec;
  // A status file that is absent or cannot be queried counts as no report yet, so the caller keeps
  // polling.
  if (!fs::is_regular_file(channel.status_file, ec)) return std::nullopt;
  try {
    return read_file_bytes(channel.status_file);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

InstallerChannel make_installer_channel(const fs::path& parent) {
  create_folders(parent);
  std::error_code ec;
  const fs::path folder = parent / ("install-" + random_hex(16));
  // An existing folder makes this return false without setting an error, hence EEXIST below;
  // reusing one could pick up an earlier status or claim.
  if (!fs::create_directory(folder, ec) || ec) {
    throw_for_errno(ec ? ec.value() : EEXIST, "无法创建文件夹: " + path_text(folder));
  }
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  return InstallerChannel{folder, folder / "status", folder / "claim"};
}

void remove_installer_channel(const InstallerChannel& channel) {
  std::error_code ignored;
  // Errors are dropped so that a failed cleanup cannot replace the exception callers throw next.
  fs::remove_all(channel.folder, ignored);
  // The shared parent goes too once no other install uses it.
  fs::remove(channel.folder.parent_path(), ignored);
}

void await_installer_report(const InstallerChannel& channel, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<std::string> report;
  for (;;) {
    report = read_report(channel);
    // The read comes before the deadline test, so even a zero timeout looks once.
    if (report || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
  if (!report) {
    std::error_code ec;
    if (fs::create_directory(channel.claim_folder, ec)) {
      remove_installer_channel(channel);
      throw RuntimeError("安装程序没有按时准备好新版本，已取消安装");
    }
    // The installer claimed the install a moment ago: its report follows its claim.
    for (int i = 0; i < 50 && !report; ++i) {
      // At most 50 rounds of 100 ms, about 5 seconds beyond the timeout.
      std::this_thread::sleep_for(POLL_INTERVAL);
      report = read_report(channel);
    }
    if (!report) return;  // it goes ahead and stops this program
  }
  const auto line_end = report->find('\n');
  const std::string word = report->substr(0, line_end);
  if (word == INSTALLER_STAGED) return;
  // For "failed\ndisk full\n" the reason is "disk full"; a report without a newline has none.
  const std::string reason = line_end == std::string::npos ? "" : trim(report->substr(line_end + 1));
  remove_installer_channel(channel);
  throw RuntimeError("更新安装失败：" + (reason.empty() ? std::string("安装程序没有说明原因") : reason));
}

}  // namespace kelmar_sorter
