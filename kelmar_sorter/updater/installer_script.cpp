// The PowerShell installer script, with the same report to the program as the POSIX one.
#include "kelmar_sorter/updater/installer_script.hpp"

#include <vector>

#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {

// Scans from the left: a quote from the list is written twice and skipped, and another byte is
// copied as it stands. Inside such a literal PowerShell expands neither $ nor the backtick, so
// only the quotes need doubling: it's becomes 'it''s'. Empty text gives '', which script tests
// such as if ($StatusFile) take as false.
std::string powershell_literal(std::string_view text) {
  // The typographic quotes take three bytes each in UTF-8, so the list holds strings and the
  // search compares byte sequences. No entry begins another, so their order does not matter.
  static const std::vector<std::string> quotes = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
  std::string out = "'";
  std::size_t i = 0;
  while (i < text.size()) {
    bool quoted = false;
    for (const auto& quote : quotes) {
      // substr cuts the length at the end of the text, so a tail shorter than the quote compares
      // unequal; i is below the size here, so it does not throw.
      if (text.substr(i, quote.size()) == quote) {
        out += quote + quote;
        i += quote.size();
        quoted = true;
        break;
      }
    }
    // Copies one byte when no quote matched, so a longer UTF-8 character passes through over
    // several turns. Either this step or the one above moves i on, which ends the loop.
    if (!quoted) out += text[i++];
  }
  return out + "'";
}

// The script copies, extracts, stages, carries over, checks, claims, stops the old process and
// then swaps; the installed folder is first changed at the swap. Stage, backup and failure folders
// lie beside the install root because Rename-Item gives a new name only within the same parent.
// config.ini, config, audit and the workbooks in the top folder replace staged items of the same
// names before the version check.
std::string build_atomic_installer_script(const fs::path& package_path, const fs::path& install_root,
                                          std::string_view executable_name, long long process_id,
                                          std::string_view payload_prefix, const InstallerChannel& channel) {
  // Both paths are resolved in the calling process, since the installer may have another working
  // folder and would read a relative path from there. The script also takes the install root's
  // parent with Split-Path and stages in it.
  const std::string package = path_text(resolve_path(expand_user(package_path)));
  const std::string root = path_text(resolve_path(expand_user(install_root)));
  std::string payload(payload_prefix);
  // The archive inspection joins folder names with '/', while the script uses Windows separators:
  // release/bin becomes release\bin. An empty prefix stays empty, and the script then takes the
  // extraction folder itself as the payload.
  for (auto& c : payload) {
    if (c == '/') c = '\\';
  }
  // One token names the work, stage and failure folders, so that two installs do not share them.
  // The backup folder carries the date and time instead.
  const std::string token = random_hex(16);
  // The Stop preference turns a failing cmdlet into an exception, so one catch block serves the
  // steps up to the claim. $Claimed is set once the claim folder exists; after that the catch
  // block no longer reports a failure, as the program has stopped waiting. The old process gets 8
  // turns of 250 ms, two seconds, to end by itself. After Stop-Process it gets 40 turns, ten
  // seconds, before the script throws, still ahead of the swap.
  const std::vector<std::string> lines = {
      "$ErrorActionPreference = 'Stop'",
      "$ProcessIdToStop = " + std::to_string(process_id),
      "$PackagePath = " + powershell_literal(package),
      "$InstallRoot = " + powershell_literal(root),
      "$ExecutableName = " + powershell_literal(executable_name),
      "$PayloadFolder = " + powershell_literal(payload),
      "$Token = " + powershell_literal(token),
      "$ControlDir = " + powershell_literal(path_text(channel.folder)),
      "$StatusFile = " + powershell_literal(path_text(channel.status_file)),
      "$ClaimDir = " + powershell_literal(path_text(channel.claim_folder)),
      "$Claimed = $false",
      // The report is renamed into place, so the program never reads half of it.
      "function Send-Report($Word, $Text) {",
      "  if (-not $StatusFile) { return }",
      "  try {",
      "    [System.IO.File]::WriteAllText($StatusFile + '.tmp', $Word + \"`n\" + $Text + \"`n\")",
      "    Move-Item -LiteralPath ($StatusFile + '.tmp') -Destination $StatusFile -Force",
      "  } catch { }",
      "}",
      "$WorkDir = Join-Path ([System.IO.Path]::GetTempPath()) ('kelmar-update-' + $Token)",
      "$PackageCopy = Join-Path $WorkDir 'package.zip'",
      "$ExtractDir = Join-Path $WorkDir 'extract'",
      "$InstallParent = Split-Path -Parent $InstallRoot",
      "$StageDir = Join-Path $InstallParent ('.kelmar-stage-' + $Token)",
      "$BackupDir = Join-Path $InstallParent ('.kelmar-backup-' + (Get-Date -Format 'yyyyMMdd-HHmmss'))",
      "$FailedDir = Join-Path $InstallParent ('.kelmar-failed-' + $Token)",
      "try {",
      "New-Item -ItemType Directory -Force -Path $WorkDir | Out-Null",
      "New-Item -ItemType Directory -Force -Path $ExtractDir | Out-Null",
      "Copy-Item -LiteralPath $PackagePath -Destination $PackageCopy -Force",
      "Expand-Archive -LiteralPath $PackageCopy -DestinationPath $ExtractDir -Force",
      "if ($PayloadFolder) { $PayloadDir = Join-Path $ExtractDir $PayloadFolder } else { $PayloadDir = $ExtractDir }",
      "if (-not (Test-Path -LiteralPath (Join-Path $PayloadDir $ExecutableName) -PathType Leaf)) { throw "
      "'更新包缺少主程序' }",
      "New-Item -ItemType Directory -Force -Path $StageDir | Out-Null",
      "Get-ChildItem -LiteralPath $PayloadDir -Force | Copy-Item -Destination $StageDir -Recurse -Force",
      "$ProtectedNames = @('config.ini', 'config', 'audit')",
      "$ProtectedNames += @(Get-ChildItem -LiteralPath $InstallRoot -File -Force | Where-Object { @('.xlsx', '.xlsm', "
      "'.xls') -contains $_.Extension.ToLowerInvariant() } | ForEach-Object { $_.Name })",
      "foreach ($Name in $ProtectedNames) {",
      "  $Source = Join-Path $InstallRoot $Name",
      "  if (Test-Path -LiteralPath $Source) {",
      "    $Destination = Join-Path $StageDir $Name",
      "    if (Test-Path -LiteralPath $Destination) { Remove-Item -LiteralPath $Destination -Recurse -Force }",
      "    $DestinationParent = Split-Path -Parent $Destination",
      "    if (-not (Test-Path -LiteralPath $DestinationParent)) { New-Item -ItemType Directory -Force -Path "
      "$DestinationParent | Out-Null }",
      "    Copy-Item -LiteralPath $Source -Destination $Destination -Recurse -Force",
      "  }",
      "}",
      "if (-not (Test-Path -LiteralPath (Join-Path $StageDir $ExecutableName) -PathType Leaf)) { throw "
      "'预装目录校验失败' }",
      // A program that cannot even name its version would not run after the swap either.
      "$VersionOut = Join-Path $WorkDir 'version.txt'",
      "$Check = Start-Process -FilePath (Join-Path $StageDir $ExecutableName) -ArgumentList '--version' "
      "-WorkingDirectory $StageDir -RedirectStandardOutput $VersionOut -NoNewWindow -PassThru",
      "if (-not $Check.WaitForExit(30000)) { Stop-Process -Id $Check.Id -Force -ErrorAction SilentlyContinue; throw "
      "'新版本程序无法运行，已取消安装' }",
      "$VersionText = Get-Content -LiteralPath $VersionOut -Raw -ErrorAction SilentlyContinue",
      "if ($Check.ExitCode -ne 0 -or -not $VersionText) { throw '新版本程序无法运行，已取消安装' }",
      // New-Item refuses a folder that exists; a program that gave up waiting made it first.
      "if ($ClaimDir) {",
      "  try { New-Item -ItemType Directory -Path $ClaimDir -ErrorAction Stop | Out-Null } catch { throw "
      "'程序已不再等待安装，已取消安装' }",
      "}",
      "$Claimed = $true",
      "Send-Report 'staged' $VersionText.Trim()",
      "} catch {",
      // The program returns as soon as it reads "failed": nothing of this install may be left by then.
      "  $Reason = $_.Exception.Message",
      "  Remove-Item -LiteralPath $WorkDir -Recurse -Force -ErrorAction SilentlyContinue",
      "  if (Test-Path -LiteralPath $StageDir) { Remove-Item -LiteralPath $StageDir -Recurse -Force -ErrorAction "
      "SilentlyContinue }",
      "  if ($PSCommandPath) { Remove-Item -LiteralPath $PSCommandPath -Force -ErrorAction SilentlyContinue }",
      "  if (-not $Claimed) { Send-Report 'failed' $Reason }",
      "  throw",
      "}",
      // The program ends by itself once it has read the report; one that does not is stopped.
      "for ($Attempt = 0; $Attempt -lt 8; $Attempt++) {",
      "  if (-not (Get-Process -Id $ProcessIdToStop -ErrorAction SilentlyContinue)) { break }",
      "  Start-Sleep -Milliseconds 250",
      "}",
      "Stop-Process -Id $ProcessIdToStop -Force -ErrorAction SilentlyContinue",
      "$OldProcessExited = $false",
      "for ($Attempt = 0; $Attempt -lt 40; $Attempt++) {",
      "  if (-not (Get-Process -Id $ProcessIdToStop -ErrorAction SilentlyContinue)) { $OldProcessExited = $true; break "
      "}",
      "  Start-Sleep -Milliseconds 250",
      "}",
      "if (-not $OldProcessExited) { throw '旧程序未能退出' }",
      "$SwapDone = $false",
      "try {",
      "  try {",
      "    Rename-Item -LiteralPath $InstallRoot -NewName (Split-Path -Leaf $BackupDir)",
      "    Rename-Item -LiteralPath $StageDir -NewName (Split-Path -Leaf $InstallRoot)",
      "    $SwapDone = $true",
      "    $NewProgram = Start-Process -FilePath (Join-Path $InstallRoot $ExecutableName) -WorkingDirectory "
      "$InstallRoot "
      "-PassThru",
      // A program that ends within its first seconds, whatever its status, is not a working one.
      "    if ($NewProgram.WaitForExit(3000)) { throw '新版本程序启动后立即退出' }",
      "  } catch {",
      "    $SwapError = $_",
      "    if ($SwapDone -and (Test-Path -LiteralPath $InstallRoot)) {",
      "      try { Rename-Item -LiteralPath $InstallRoot -NewName (Split-Path -Leaf $FailedDir) } catch { }",
      "    }",
      "    if ((Test-Path -LiteralPath $BackupDir) -and -not (Test-Path -LiteralPath $InstallRoot)) {",
      "      try { Rename-Item -LiteralPath $BackupDir -NewName (Split-Path -Leaf $InstallRoot) } catch { }",
      "      try { Start-Process -FilePath (Join-Path $InstallRoot $ExecutableName) -WorkingDirectory $InstallRoot } "
      "catch { }",
      "    }",
      "    throw $SwapError",
      "  }",
      "} finally {",
      "  Remove-Item -LiteralPath $WorkDir -Recurse -Force -ErrorAction SilentlyContinue",
      "  if (Test-Path -LiteralPath $StageDir) { Remove-Item -LiteralPath $StageDir -Recurse -Force -ErrorAction "
      "SilentlyContinue }",
      "  if ($ControlDir) { Remove-Item -LiteralPath $ControlDir -Recurse -Force -ErrorAction SilentlyContinue }",
      "}",
  };
  // $SwapDone tells the rollback cases apart. If the second rename fails, the install root is
  // missing and the backup gets its name back directly. If the new program ends within 3000 ms,
  // the new folder holds that name, so it must first be renamed to the failure folder. The old
  // program is then started again, and the error is thrown on to the finally block.
  return join(lines, "\n");
}

}  // namespace kelmar_sorter
