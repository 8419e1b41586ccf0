// POSIX hosts: the shell installer, started by a double fork into a session of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/process.hpp"
#include "kelmar_sorter/updater/installer_host.hpp"
#include "kelmar_sorter/updater/installer_script.hpp"

namespace kelmar_sorter {
namespace {

// Returns the first match in PATH order, or an empty path. Empty entries, as in "/a::/b", are
// skipped; a shell would take them as the current folder.
fs::path find_on_search_path(const std::string& name) {
  const char* path_env = std::getenv("PATH");
  std::string paths = path_env ? path_env : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= paths.size()) {
    // The last entry has no colon after it, so npos is cut to the length. For "/a:/b", start goes
    // 0, 3, 6 and the loop ends.
    const std::size_t end = std::min(paths.find(':', start), paths.size());
    const std::string folder = paths.substr(start, end - start);
    start = end + 1;
    if (folder.empty()) continue;
    const fs::path candidate = fs::path(folder) / name;
    // X_OK also holds for folders that may be entered, hence the second test.
    if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return candidate;
  }
  return {};
}

}  // namespace

HostInstallerScript build_host_installer_script(const fs::path& package_path, const fs::path& install_root,
                                                std::string_view executable_name, long long process_id,
                                                std::string_view payload_prefix, const InstallerChannel& channel,
                                                const std::vector<std::string>& program_arguments) {
  // Looked up before the script is built, so a host without unzip cancels the install here.
  const fs::path unzip = find_on_search_path("unzip");
  if (unzip.empty()) throw RuntimeError("找不到解压程序 unzip，已取消安装");
  return HostInstallerScript{
      ".sh", build_posix_installer_script(package_path, install_root, executable_name, process_id, payload_prefix,
                                          unzip, random_hex(16), channel, program_arguments)};
}

// The child opens a new session, forks again and exits at once; the grandchild becomes the shell.
// The caller reaps just the short-lived child, so it neither waits for the installer nor leaves a
// zombie.
void start_host_installer(const fs::path& script_path, const fs::path& log_path, const fs::path& working_dir,
                          const std::map<std::string, std::string>& environment) {
  // Everything the children need is prepared before fork: after it only async-signal-safe calls.
  const std::string shell = "/bin/sh";
  const std::string script = path_text(script_path);
  const std::string log = path_text(log_path);
  const std::string folder = path_text(working_dir);
  char* argv[] = {const_cast<char*>(shell.c_str()), const_cast<char*>(script.c_str()), nullptr};
  std::vector<std::string> env_items = merged_environment(environment);
  std::vector<char*> envp;
  // These pointers lead into env_items, which must not change any more before execve.
  for (auto& item : env_items) envp.push_back(item.data());
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) throw RuntimeError(std::string("无法启动安装脚本: ") + std::strerror(errno));
  if (child == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    // The exit code tells the caller whether the second fork worked. _exit skips the exit handlers
    // and stdio buffers copied from the program.
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    const int input = ::open("/dev/null", O_RDONLY);
    const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit codes 126 and 127 belong to the grandchild, so the waitpid below does not see them;
    // such a failure shows up just as a missing report.
    if (input < 0 || output < 0) ::_exit(126);
    ::dup2(input, 0);
    ::dup2(output, 1);
    ::dup2(output, 2);
    // Nothing else of the program (its listening socket above all) may live on in the installer
    // and the new program it starts.
    ::close_range(3, ~0U, 0);
    ::execve(shell.c_str(), argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal may interrupt the wait, which is then repeated.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw RuntimeError("无法启动安装脚本: " + script);
}

long long current_process_id() {
  return static_cast<long long>(::getpid());
}

}  // namespace kelmar_sorter
