// The POSIX shell installer script: the same steps as the PowerShell one, for POSIX hosts.
#include <vector>

#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/updater/installer_script.hpp"

namespace kelmar_sorter {

std::string shell_literal(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string build_posix_installer_script(const fs::path& package_path, const fs::path& install_root,
                                         std::string_view executable_name, long long process_id,
                                         std::string_view payload_prefix, const fs::path& unzip_program,
                                         std::string_view token, const std::vector<std::string>& program_arguments) {
  std::string arguments;
  for (const auto& argument : program_arguments) arguments += " " + shell_literal(argument);
  const fs::path package = resolve_path(expand_user(package_path));
  const fs::path root = resolve_path(expand_user(install_root));
  const std::vector<std::string> lines = {
      "#!/bin/sh",
      "# Replaces an installed program folder with a checked update package. Stops at the first",
      "# failure before the swap, leaving the installed program untouched; restores it after a",
      "# failed swap.",
      "set -u",
      "old_pid=" + std::to_string(process_id),
      "package_path=" + shell_literal(path_text(package)),
      "install_root=" + shell_literal(path_text(root)),
      "install_parent=" + shell_literal(path_text(root.parent_path())),
      "executable_name=" + shell_literal(executable_name),
      "payload_folder=" + shell_literal(payload_prefix),
      "token=" + shell_literal(token),
      "unzip_program=" + shell_literal(path_text(unzip_program)),
      "fail() { printf '%s\\n' \"$1\" >&2; exit 1; }",
      "temp_root=${TMPDIR:-/tmp}",
      "work_dir=\"$temp_root/kelmar-update-$token\"",
      "package_copy=\"$work_dir/package.zip\"",
      "extract_dir=\"$work_dir/extract\"",
      "stage_dir=\"$install_parent/.kelmar-stage-$token\"",
      "backup_dir=\"$install_parent/.kelmar-backup-$(date +%Y%m%d-%H%M%S)\"",
      "failed_dir=\"$install_parent/.kelmar-failed-$token\"",
      "mkdir -p -- \"$work_dir\" \"$extract_dir\" || fail 'cannot create the work folder'",
      "cp -- \"$package_path\" \"$package_copy\" || fail 'cannot copy the package'",
      "\"$unzip_program\" -o -q \"$package_copy\" -d \"$extract_dir\" || fail 'cannot extract the package'",
      "if [ -n \"$payload_folder\" ]; then payload_dir=\"$extract_dir/$payload_folder\"; else "
      "payload_dir=\"$extract_dir\"; fi",
      "[ -f \"$payload_dir/$executable_name\" ] || fail '更新包缺少主程序'",
      "mkdir -p -- \"$stage_dir\" || fail 'cannot create the stage folder'",
      "cp -R -p -- \"$payload_dir/.\" \"$stage_dir/\" || fail 'cannot stage the package'",
      "carry_over() {",
      "  if [ -e \"$install_root/$1\" ] || [ -L \"$install_root/$1\" ]; then",
      "    rm -rf -- \"$stage_dir/$1\" || fail \"cannot replace $1\"",
      "    mkdir -p -- \"$stage_dir\" || fail 'cannot create the stage folder'",
      "    cp -R -p -- \"$install_root/$1\" \"$stage_dir/$1\" || fail \"cannot carry over $1\"",
      "  fi",
      "}",
      "carry_over config.ini",
      "carry_over config",
      "carry_over audit",
      "for entry in \"$install_root\"/* \"$install_root\"/.[!.]* \"$install_root\"/..?*; do",
      "  [ -f \"$entry\" ] || continue",
      "  name=${entry##*/}",
      "  case \"$name\" in",
      "    *.[xX][lL][sS][xX]|*.[xX][lL][sS][mM]|*.[xX][lL][sS]) carry_over \"$name\" ;;",
      "  esac",
      "done",
      "[ -f \"$stage_dir/$executable_name\" ] || fail '预装目录校验失败'",
      "[ -x \"$stage_dir/$executable_name\" ] || chmod +x -- \"$stage_dir/$executable_name\" || fail "
      "'预装目录校验失败'",
      "old_process_alive() {",
      "  kill -0 \"$old_pid\" 2>/dev/null || return 1",
      "  if [ -r \"/proc/$old_pid/stat\" ]; then",
      "    stat_line=$(cat \"/proc/$old_pid/stat\" 2>/dev/null) || return 1",
      "    case \"${stat_line##*) }\" in Z*|X*|'') return 1 ;; esac",
      "  fi",
      "  return 0",
      "}",
      "kill -KILL \"$old_pid\" 2>/dev/null",
      "old_exited=0",
      "attempt=0",
      "while [ \"$attempt\" -lt 40 ]; do",
      "  if ! old_process_alive; then old_exited=1; break; fi",
      "  sleep 0.25",
      "  attempt=$((attempt + 1))",
      "done",
      "[ \"$old_exited\" -eq 1 ] || fail '旧程序未能退出'",
      "start_program() {",
      "  status_file=\"$work_dir/start-status\"",
      "  rm -f -- \"$status_file\"",
      "  ( cd -- \"$1\" || exit 127; \"./$executable_name\"" + arguments +
          " </dev/null >/dev/null 2>&1; echo \"$?\" >\"$status_file\" "
          ") "
          "</dev/null >/dev/null 2>&1 &",
      "  waited=0",
      "  while [ \"$waited\" -lt 10 ]; do",
      "    sleep 0.1",
      "    if [ -s \"$status_file\" ]; then",
      "      case \"$(cat \"$status_file\")\" in 126|127) return 1 ;; esac",
      "      return 0",
      "    fi",
      "    waited=$((waited + 1))",
      "  done",
      "  return 0",
      "}",
      "swap_done=0",
      "swap() {",
      "  if [ -e \"$backup_dir\" ] || [ -L \"$backup_dir\" ]; then echo \"exists: $backup_dir\" >&2; return 1; fi",
      "  mv -- \"$install_root\" \"$backup_dir\" || return 1",
      "  if [ -e \"$install_root\" ] || [ -L \"$install_root\" ]; then echo \"exists: $install_root\" >&2; return 1; "
      "fi",
      "  mv -- \"$stage_dir\" \"$install_root\" || return 1",
      "  swap_done=1",
      "  start_program \"$install_root\" || { echo \"cannot start $install_root/$executable_name\" >&2; return 1; }",
      "}",
      "if swap; then",
      "  result=0",
      "else",
      "  result=1",
      "  if [ \"$swap_done\" -eq 1 ] && [ -e \"$install_root\" ]; then mv -- \"$install_root\" \"$failed_dir\" "
      "2>/dev/null; fi",
      "  if [ -e \"$backup_dir\" ] && [ ! -e \"$install_root\" ] && [ ! -L \"$install_root\" ]; then",
      "    mv -- \"$backup_dir\" \"$install_root\" 2>/dev/null && start_program \"$install_root\"",
      "  fi",
      "fi",
      "rm -rf -- \"$work_dir\" 2>/dev/null",
      "if [ -e \"$stage_dir\" ]; then rm -rf -- \"$stage_dir\" 2>/dev/null; fi",
      "exit \"$result\"",
  };
  return join(lines, "\n") + "\n";
}

}  // namespace kelmar_sorter
