$ErrorActionPreference = 'Stop'
$ProcessIdToStop = 4242
$PackagePath = 'C:\Users\O''Neil 王\下载\kelmar-sorter-1.2.0.zip'
$InstallRoot = 'C:\Program Files\O''Brien’’s 款号 Kelmar\Kelmar'
$ExecutableName = 'Kelmar.exe'
$PayloadFolder = 'Kelmar\bin'
$Token = 'TOKEN'
$ControlDir = 'C:\Users\O''Neil 王\AppData\Local\Temp\KelmarSorterUpdater\install-1'
$StatusFile = 'C:\Users\O''Neil 王\AppData\Local\Temp\KelmarSorterUpdater\install-1\status'
$ClaimDir = 'C:\Users\O''Neil 王\AppData\Local\Temp\KelmarSorterUpdater\install-1\claim'
$Claimed = $false
function Send-Report($Word, $Text) {
  if (-not $StatusFile) { return }
  try {
    [System.IO.File]::WriteAllText($StatusFile + '.tmp', $Word + "`n" + $Text + "`n")
    Move-Item -LiteralPath ($StatusFile + '.tmp') -Destination $StatusFile -Force
  } catch { }
}
$WorkDir = Join-Path ([System.IO.Path]::GetTempPath()) ('kelmar-update-' + $Token)
$PackageCopy = Join-Path $WorkDir 'package.zip'
$ExtractDir = Join-Path $WorkDir 'extract'
$InstallParent = Split-Path -Parent $InstallRoot
$StageDir = Join-Path $InstallParent ('.kelmar-stage-' + $Token)
$BackupDir = Join-Path $InstallParent ('.kelmar-backup-' + (Get-Date -Format 'yyyyMMdd-HHmmss'))
$FailedDir = Join-Path $InstallParent ('.kelmar-failed-' + $Token)
try {
New-Item -ItemType Directory -Force -Path $WorkDir | Out-Null
New-Item -ItemType Directory -Force -Path $ExtractDir | Out-Null
Copy-Item -LiteralPath $PackagePath -Destination $PackageCopy -Force
Expand-Archive -LiteralPath $PackageCopy -DestinationPath $ExtractDir -Force
if ($PayloadFolder) { $PayloadDir = Join-Path $ExtractDir $PayloadFolder } else { $PayloadDir = $ExtractDir }
if (-not (Test-Path -LiteralPath (Join-Path $PayloadDir $ExecutableName) -PathType Leaf)) { throw '更新包缺少主程序' }
New-Item -ItemType Directory -Force -Path $StageDir | Out-Null
Get-ChildItem -LiteralPath $PayloadDir -Force | Copy-Item -Destination $StageDir -Recurse -Force
$ProtectedNames = @('config.ini', 'config', 'audit')
$ProtectedNames += @(Get-ChildItem -LiteralPath $InstallRoot -File -Force | Where-Object { @('.xlsx', '.xlsm', '.xls') -contains $_.Extension.ToLowerInvariant() } | ForEach-Object { $_.Name })
foreach ($Name in $ProtectedNames) {
  $Source = Join-Path $InstallRoot $Name
  if (Test-Path -LiteralPath $Source) {
    $Destination = Join-Path $StageDir $Name
    if (Test-Path -LiteralPath $Destination) { Remove-Item -LiteralPath $Destination -Recurse -Force }
    $DestinationParent = Split-Path -Parent $Destination
    if (-not (Test-Path -LiteralPath $DestinationParent)) { New-Item -ItemType Directory -Force -Path $DestinationParent | Out-Null }
    Copy-Item -LiteralPath $Source -Destination $Destination -Recurse -Force
  }
}
if (-not (Test-Path -LiteralPath (Join-Path $StageDir $ExecutableName) -PathType Leaf)) { throw '预装目录校验失败' }
$VersionOut = Join-Path $WorkDir 'version.txt'
$Check = Start-Process -FilePath (Join-Path $StageDir $ExecutableName) -ArgumentList '--version' -WorkingDirectory $StageDir -RedirectStandardOutput $VersionOut -NoNewWindow -PassThru
if (-not $Check.WaitForExit(30000)) { Stop-Process -Id $Check.Id -Force -ErrorAction SilentlyContinue; throw '新版本程序无法运行，已取消安装' }
$VersionText = Get-Content -LiteralPath $VersionOut -Raw -ErrorAction SilentlyContinue
if ($Check.ExitCode -ne 0 -or -not $VersionText) { throw '新版本程序无法运行，已取消安装' }
if ($ClaimDir) {
  try { New-Item -ItemType Directory -Path $ClaimDir -ErrorAction Stop | Out-Null } catch { throw '程序已不再等待安装，已取消安装' }
}
$Claimed = $true
Send-Report 'staged' $VersionText.Trim()
} catch {
  $Reason = $_.Exception.Message
  Remove-Item -LiteralPath $WorkDir -Recurse -Force -ErrorAction SilentlyContinue
  if (Test-Path -LiteralPath $StageDir) { Remove-Item -LiteralPath $StageDir -Recurse -Force -ErrorAction SilentlyContinue }
  if ($PSCommandPath) { Remove-Item -LiteralPath $PSCommandPath -Force -ErrorAction SilentlyContinue }
  if (-not $Claimed) { Send-Report 'failed' $Reason }
  throw
}
for ($Attempt = 0; $Attempt -lt 8; $Attempt++) {
  if (-not (Get-Process -Id $ProcessIdToStop -ErrorAction SilentlyContinue)) { break }
  Start-Sleep -Milliseconds 250
}
Stop-Process -Id $ProcessIdToStop -Force -ErrorAction SilentlyContinue
$OldProcessExited = $false
for ($Attempt = 0; $Attempt -lt 40; $Attempt++) {
  if (-not (Get-Process -Id $ProcessIdToStop -ErrorAction SilentlyContinue)) { $OldProcessExited = $true; break }
  Start-Sleep -Milliseconds 250
}
if (-not $OldProcessExited) { throw '旧程序未能退出' }
$SwapDone = $false
try {
  try {
    Rename-Item -LiteralPath $InstallRoot -NewName (Split-Path -Leaf $BackupDir)
    Rename-Item -LiteralPath $StageDir -NewName (Split-Path -Leaf $InstallRoot)
    $SwapDone = $true
    $NewProgram = Start-Process -FilePath (Join-Path $InstallRoot $ExecutableName) -WorkingDirectory $InstallRoot -PassThru
    if ($NewProgram.WaitForExit(3000)) { throw '新版本程序启动后立即退出' }
  } catch {
    $SwapError = $_
    if ($SwapDone -and (Test-Path -LiteralPath $InstallRoot)) {
      try { Rename-Item -LiteralPath $InstallRoot -NewName (Split-Path -Leaf $FailedDir) } catch { }
    }
    if ((Test-Path -LiteralPath $BackupDir) -and -not (Test-Path -LiteralPath $InstallRoot)) {
      try { Rename-Item -LiteralPath $BackupDir -NewName (Split-Path -Leaf $InstallRoot) } catch { }
      try { Start-Process -FilePath (Join-Path $InstallRoot $ExecutableName) -WorkingDirectory $InstallRoot } catch { }
    }
    throw $SwapError
  }
} finally {
  Remove-Item -LiteralPath $WorkDir -Recurse -Force -ErrorAction SilentlyContinue
  if (Test-Path -LiteralPath $StageDir) { Remove-Item -LiteralPath $StageDir -Recurse -Force -ErrorAction SilentlyContinue }
  if ($ControlDir) { Remove-Item -LiteralPath $ControlDir -Recurse -Force -ErrorAction SilentlyContinue }
}