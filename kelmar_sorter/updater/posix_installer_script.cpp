// The POSIX shell installer script: the same steps as the PowerShell one, for POSIX hosts.
#include <vector>

#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/updater/installer_script.hpp"

namespace kelmar_sorter {

// Between single quotes the shell takes each character as it is, $ and backslash included, and has
// no escape for the quote itself. So a quote closes the string, adds an escaped quote and opens it
// again: it's becomes 'it'\''s'. Empty text gives '', which still counts as one word.
std::string shell_literal(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    // Comparing single bytes is enough: in UTF-8 the quote's byte does not occur inside a longer
    // character.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// The stage folder lies beside the install root, so the swap is two renames within one parent.
// Before each, swap checks that the target name is free, because mv onto an existing folder would
// put the source inside it. swap_done records whether the new folder took the installed name: if
// so, it is moved to the failure folder before the backup returns; if the second mv failed, the
// backup goes straight back.
std::string build_posix_installer_script(const fs::path& package_path, const fs::path& install_root,
                                         std::string_view executable_name, long long process_id,
                                         std::string_view payload_prefix, const fs::path& unzip_program,
                                         std::string_view token, const InstallerChannel& channel,
                                         const std::vector<std::string>& program_arguments) {
  std::string arguments;
  // The leading space is needed because this text is appended directly to the program's name in
  // start_program. Quoting keeps each argument one word: --open and a b become '--open' 'a b'. The
  // restored old program is started with the same arguments.
  for (const auto& argument : program_arguments) arguments += " " + shell_literal(argument);
  const fs::path package = resolve_path(expand_user(package_path));
  // Resolved before its parent is taken: a bare relative name has an empty parent, and the stage
  // and backup paths would then start at the file system root.
  const fs::path root = resolve_path(expand_user(install_root));
  // kill -0 also succeeds for a zombie, so where /proc has a stat file, old_process_alive reads
  // the state after the last ') ': 12 (a b) Z 1 gives Z and counts as ended. The waits are 8 turns
  // of 0.25 s before the kill and 40 after it, two and ten seconds. The workbook loop needs three
  // patterns to reach ordinary names, dot names and names starting with two dots; a pattern
  // without a match stays as text, and the -f test skips it.
  const std::vector<std::string> lines = {
      "#!/bin/sh",
      "# Replaces an installed program folder with a checked update package. Stops at the first",
      "# failure before the swap, leaving the installed program untouched and reporting why; reports",
      "# \"staged\" once the new folder is staged and its program answers --version; restores the old",
      "# folder when the swap fails or the new program does not stay up.",
      "set -u",
      "old_pid=" + std::to_string(process_id),
      "package_path=" + shell_literal(path_text(package)),
      "install_root=" + shell_literal(path_text(root)),
      "install_parent=" + shell_literal(path_text(root.parent_path())),
      "executable_name=" + shell_literal(executable_name),
      "payload_folder=" + shell_literal(payload_prefix),
      "token=" + shell_literal(token),
      "unzip_program=" + shell_literal(path_text(unzip_program)),
      "control_dir=" + shell_literal(path_text(channel.folder)),
      "status_file=" + shell_literal(path_text(channel.status_file)),
      "claim_dir=" + shell_literal(path_text(channel.claim_folder)),
      "temp_root=${TMPDIR:-/tmp}",
      "work_dir=\"$temp_root/kelmar-update-$token\"",
      "package_copy=\"$work_dir/package.zip\"",
      "extract_dir=\"$work_dir/extract\"",
      "stage_dir=\"$install_parent/.kelmar-stage-$token\"",
      "backup_dir=\"$install_parent/.kelmar-backup-$(date +%Y%m%d-%H%M%S)\"",
      "failed_dir=\"$install_parent/.kelmar-failed-$token\"",
      "claimed=0",
      // Before the claim the program waits for the report and then removes the control folder
      // itself; after it nobody waits, and the folder goes here.
      "clean_up() {",
      "  rm -rf -- \"$work_dir\" 2>/dev/null",
      "  if [ -e \"$stage_dir\" ]; then rm -rf -- \"$stage_dir\" 2>/dev/null; fi",
      "  if [ \"$claimed\" -eq 1 ]; then",
      "    rm -rf -- \"$control_dir\" 2>/dev/null",
      "    rmdir -- \"${control_dir%/*}\" 2>/dev/null",
      "  else",
      "    rm -f -- \"$0\" 2>/dev/null",
      "  fi",
      "}",
      "report() {",
      "  printf '%s\\n%s\\n' \"$1\" \"$2\" >\"$status_file.tmp\" 2>/dev/null && mv -f -- \"$status_file.tmp\" "
      "\"$status_file\" 2>/dev/null",
      "}",
      // The program returns as soon as it reads "failed": nothing of this install may be left by then.
      "fail() { printf '%s\\n' \"$1\" >&2; clean_up; [ \"$claimed\" -eq 1 ] || report failed \"$1\"; exit 1; }",
      "mkdir -p -- \"$work_dir\" \"$extract_dir\" || fail '无法创建临时文件夹'",
      "cp -- \"$package_path\" \"$package_copy\" || fail '无法复制更新包'",
      "\"$unzip_program\" -o -q \"$package_copy\" -d \"$extract_dir\" || fail '无法解压更新包'",
      "if [ -n \"$payload_folder\" ]; then payload_dir=\"$extract_dir/$payload_folder\"; else "
      "payload_dir=\"$extract_dir\"; fi",
      "[ -f \"$payload_dir/$executable_name\" ] || fail '更新包缺少主程序'",
      "mkdir -p -- \"$stage_dir\" || fail '无法创建预装目录'",
      "cp -R -p -- \"$payload_dir/.\" \"$stage_dir/\" || fail '无法复制新版本到预装目录'",
      "carry_over() {",
      "  if [ -e \"$install_root/$1\" ] || [ -L \"$install_root/$1\" ]; then",
      "    rm -rf -- \"$stage_dir/$1\" || fail \"无法保留原有的 $1\"",
      "    mkdir -p -- \"$stage_dir\" || fail '无法创建预装目录'",
      "    cp -R -p -- \"$install_root/$1\" \"$stage_dir/$1\" || fail \"无法保留原有的 $1\"",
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
      // A program that cannot even name its version would not run after the swap either.
      "version_text=$(cd -- \"$stage_dir\" && timeout 30 \"./$executable_name\" --version </dev/null 2>/dev/null) "
      "|| fail '新版本程序无法运行，已取消安装'",
      "[ -n \"$version_text\" ] || fail '新版本程序无法运行，已取消安装'",
      "mkdir -- \"$claim_dir\" 2>/dev/null || fail '程序已不再等待安装，已取消安装'",
      "claimed=1",
      "report staged \"$version_text\"",
      "old_process_alive() {",
      "  kill -0 \"$old_pid\" 2>/dev/null || return 1",
      "  if [ -r \"/proc/$old_pid/stat\" ]; then",
      "    stat_line=$(cat \"/proc/$old_pid/stat\" 2>/dev/null) || return 1",
      "    case \"${stat_line##*) }\" in Z*|X*|'') return 1 ;; esac",
      "  fi",
      "  return 0",
      "}",
      // The program ends by itself once it has read the report; one that does not is stopped.
      "attempt=0",
      "while [ \"$attempt\" -lt 8 ] && old_process_alive; do",
      "  sleep 0.25",
      "  attempt=$((attempt + 1))",
      "done",
      "kill -KILL \"$old_pid\" 2>/dev/null",
      "old_exited=0",
      "attempt=0",
      "while [ \"$attempt\" -lt 40 ]; do",
      "  if ! old_process_alive; then old_exited=1; break; fi",
      "  sleep 0.25",
      "  attempt=$((attempt + 1))",
      "done",
      "[ \"$old_exited\" -eq 1 ] || fail '旧程序未能退出'",
      // A program that ends within its first seconds, whatever its status, is not a working one.
      "start_program() {",
      "  exit_file=\"$work_dir/exit-status-$2\"",
      "  rm -f -- \"$exit_file\"",
      "  ( cd -- \"$1\" || exit 127; \"./$executable_name\"" + arguments +
          " </dev/null >/dev/null 2>&1; echo \"$?\" >\"$exit_file\" ) </dev/null >/dev/null 2>&1 &",
      "  waited=0",
      "  while [ \"$waited\" -lt " + std::to_string(POSIX_STAY_UP_TENTHS) + " ]; do",
      "    sleep 0.1",
      "    if [ -e \"$exit_file\" ]; then echo \"$1/$executable_name ended at once\" >&2; return 1; fi",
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
      "  start_program \"$install_root\" new",
      "}",
      "if swap; then",
      "  result=0",
      "else",
      "  result=1",
      "  if [ \"$swap_done\" -eq 1 ] && [ -e \"$install_root\" ]; then mv -- \"$install_root\" \"$failed_dir\" "
      "2>/dev/null; fi",
      "  if [ -e \"$backup_dir\" ] && [ ! -e \"$install_root\" ] && [ ! -L \"$install_root\" ]; then",
      "    mv -- \"$backup_dir\" \"$install_root\" 2>/dev/null && start_program \"$install_root\" old",
      "  fi",
      "fi",
      "clean_up",
      "exit \"$result\"",
  };
  // start_program runs the program in a background subshell that writes its exit status to a file
  // when it ends. If that file appears within 30 turns of 0.1 s, about three seconds, the start
  // counts as failed. The script exits with 0 only when the new program stayed up; a restored old
  // folder still gives 1.
  return join(lines, "\n") + "\n";
}

}  // namespace kelmar_sorter
