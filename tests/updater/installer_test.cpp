/*
 * Checks the installer scripts from two sides: the PowerShell one as text, the POSIX one by
 * running it on real folders and processes. In the POSIX tests a package is zipped from shell
 * stubs, OldProcess plays the program to be replaced, and the update goes either through
 * launch_atomic_update or straight through run_script. The stubs note their folder, arguments and
 * process id in files, from which the tests read what was started and TearDown knows what to end.
 * TMPDIR is changed for the whole test process during a test, so these tests must not run side by
 * side in one process.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/regex.hpp"
#include "kelmar_sorter/updater/installer_report.hpp"
#include "kelmar_sorter/updater/installer_script.hpp"
#include "kelmar_sorter/updater/launch_update.hpp"
#include "support/test_support.hpp"
#include "updater/zip_fixture.hpp"

// POSIX leaves the declaration of environ to the program; OldProcess hands it on so that its child
// gets the test's environment.
extern char** environ;

namespace kelmar_sorter {
namespace {

using kelmar_test::read_text;
using nlohmann::json;

// PowerShell takes the curly quotes U+2018 and U+2019 as single quotes too, so one left undoubled
// in a path would end the literal early.
TEST(InstallerScript, PowerShellLiteralsDoubleEveryKindOfSingleQuote) {
  EXPECT_EQ(powershell_literal("C:\\Program Files\\Kelmar"), "'C:\\Program Files\\Kelmar'");
  EXPECT_EQ(powershell_literal("O'Brien's"), "'O''Brien''s'");
  EXPECT_EQ(powershell_literal("it\u2019s \u2018x\u2019"), "'it\u2019\u2019s \u2018\u2018x\u2019\u2019'");
  // Inside single quotes PowerShell expands neither $( ) nor backtick escapes, so this text must
  // come through with nothing but the outer quotes added.
  EXPECT_EQ(powershell_literal("$(Remove-Item C:\\) `n"), "'$(Remove-Item C:\\) `n'");
  // A POSIX shell has no escape inside single quotes: the literal is closed, a backslashed quote
  // added and a new literal opened, so a'b becomes 'a'\''b'.
  EXPECT_EQ(shell_literal("a'b $(x) `y`"), "'a'\\''b $(x) `y`'");
}

// The script is compared as text and not run, so this test needs no PowerShell. It pins the header
// variables first and then the order of the steps.
TEST(InstallerScript, PowerShellStepsInOrder) {
  // The quotes in the package path and the install folder show whether both go through the literal
  // quoting, and the slash in Kelmar/bin must come out as a backslash.
  const std::string script = build_atomic_installer_script(
      "/tmp/pkg's.zip", "/opt/apps/Kel'mar", "Kelmar.exe", 4242, "Kelmar/bin",
      InstallerChannel{"/tmp/Up/install-1", "/tmp/Up/install-1/status", "/tmp/Up/install-1/claim"});
  // The line searches below look for text followed directly by \n, so a carriage return before it
  // would make them miss.
  EXPECT_EQ(script.find('\r'), std::string::npos);
  // Gives the position of text that ends a line, wherever it begins; only the comparison with 0
  // below ties a line to the very start of the script.
  const auto lines_start = [&](const std::string& line) { return script.find(line + "\n"); };
  EXPECT_EQ(lines_start("$ErrorActionPreference = 'Stop'"), 0u);
  EXPECT_NE(lines_start("$ProcessIdToStop = 4242"), std::string::npos);
  EXPECT_NE(lines_start("$PackagePath = '/tmp/pkg''s.zip'"), std::string::npos);
  EXPECT_NE(lines_start("$InstallRoot = '/opt/apps/Kel''mar'"), std::string::npos);
  EXPECT_NE(lines_start("$ExecutableName = 'Kelmar.exe'"), std::string::npos);
  EXPECT_NE(lines_start("$PayloadFolder = 'Kelmar\\bin'"), std::string::npos);
  EXPECT_NE(lines_start("$StatusFile = '/tmp/Up/install-1/status'"), std::string::npos);
  // The token, 32 lowercase hex digits, is part of the work, stage and failed folder names, as the
  // first steps of the list show.
  const auto token = Regex(R"(\$Token = '[0-9a-f]{32}'\n)").search(script);
  ASSERT_TRUE(token.has_value());
  EXPECT_NE(build_atomic_installer_script("/p.zip", "/r", "K.exe", 1, ""), script);

  // The steps, each after the one before it.
  const std::vector<std::string> steps = {
      "('kelmar-update-' + $Token)",
      "'package.zip'",
      "'extract'",
      "('.kelmar-stage-' + $Token)",
      "('.kelmar-backup-' + (Get-Date -Format 'yyyyMMdd-HHmmss'))",
      "('.kelmar-failed-' + $Token)",
      "New-Item -ItemType Directory -Force -Path $WorkDir",
      "New-Item -ItemType Directory -Force -Path $ExtractDir",
      "Copy-Item -LiteralPath $PackagePath -Destination $PackageCopy -Force",
      "Expand-Archive -LiteralPath $PackageCopy -DestinationPath $ExtractDir -Force",
      "$PayloadDir = Join-Path $ExtractDir $PayloadFolder",
      "$PayloadDir = $ExtractDir",
      "-PathType Leaf)) { throw '更新包缺少主程序' }",
      "New-Item -ItemType Directory -Force -Path $StageDir",
      "Copy-Item -Destination $StageDir -Recurse -Force",
      "@('config.ini', 'config', 'audit')",
      "@('.xlsx', '.xlsm', '.xls') -contains $_.Extension.ToLowerInvariant()",
      "Remove-Item -LiteralPath $Destination -Recurse -Force",
      "Copy-Item -LiteralPath $Source -Destination $Destination -Recurse -Force",
      "(Join-Path $StageDir $ExecutableName) -PathType Leaf)) { throw '预装目录校验失败' }",
      "-ArgumentList '--version'",
      "throw '新版本程序无法运行，已取消安装'",
      "New-Item -ItemType Directory -Path $ClaimDir -ErrorAction Stop",
      "Send-Report 'staged'",
      "$Reason = $_.Exception.Message",
      "Remove-Item -LiteralPath $PSCommandPath",
      // "failed" goes out once nothing of the install is left.
      "Send-Report 'failed' $Reason",
      "Stop-Process -Id $ProcessIdToStop -Force -ErrorAction SilentlyContinue",
      "-lt 40;",
      "Get-Process -Id $ProcessIdToStop",
      "Start-Sleep -Milliseconds 250",
      "throw '旧程序未能退出'",
      "Rename-Item -LiteralPath $InstallRoot -NewName (Split-Path -Leaf $BackupDir)",
      "Rename-Item -LiteralPath $StageDir -NewName (Split-Path -Leaf $InstallRoot)",
      "$SwapDone = $true",
      "Start-Process -FilePath (Join-Path $InstallRoot $ExecutableName) -WorkingDirectory $InstallRoot",
      "if ($NewProgram.WaitForExit(3000)) { throw '新版本程序启动后立即退出' }",
      "if ($SwapDone -and (Test-Path -LiteralPath $InstallRoot))",
      "Rename-Item -LiteralPath $InstallRoot -NewName (Split-Path -Leaf $FailedDir)",
      "Rename-Item -LiteralPath $BackupDir -NewName (Split-Path -Leaf $InstallRoot)",
      "throw $SwapError",
      "finally",
      "Remove-Item -LiteralPath $WorkDir -Recurse -Force",
      "Remove-Item -LiteralPath $StageDir -Recurse -Force",
      "Remove-Item -LiteralPath $ControlDir -Recurse -Force",
  };
  // Each search resumes behind the previous hit, so a step that also occurs earlier in the script
  // counts only if it occurs again at its place. Other text may stand between two steps.
  std::size_t at = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step);
    const std::size_t found = script.find(step, at);
    // Must stop the test here: npos plus the step's length would wrap round to a small offset, and
    // the later searches would start from the wrong place.
    ASSERT_NE(found, std::string::npos);
    at = found + step.size();
  }
}

// A stand-in for the running program: a process the installer has to stop and wait for.
class OldProcess {
 public:
  // An EXPECT, because ASSERT macros return from the function and cannot be used in a constructor.
  // The child ends by itself after 60 seconds, which bounds its life if the test process dies.
  OldProcess() {
    const char* argv[] = {"sleep", "60", nullptr};
    EXPECT_EQ(::posix_spawnp(&pid_, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  }
  // Skipped after wait(), since the system may give a collected process id to another process,
  // which the signal would then hit.
  ~OldProcess() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  long long pid() const { return pid_; }
  // Signal 0 still succeeds for a child that has ended but was not collected, so waitpid decides:
  // with WNOHANG it returns 0 while the child runs and its id once it has ended.
  bool alive() const { return ::kill(pid_, 0) == 0 && !reaped_ && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Blocks until the child ends and returns the raw status for WIFSIGNALED and WTERMSIG. Call it
  // once: a second call finds no child and returns 0, which reads as a normal exit.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = 0;
  bool reaped_ = false;
};

class PosixInstallerTest : public kelmar_test::TempDirTest {
 protected:
  // Builds the old installation: config.ini, config, audit and the workbooks are the user's and
  // must survive an update, while old.dll belongs to the old version and must go.
  void SetUp() override {
    TempDirTest::SetUp();
    // Quotes and a command substitution in the folder name: the script must treat it as text.
    root_ = dir() / "apps" / "Kel'mar $(touch PWNED) `touch PWNED2` app";
    // Both note files lie outside root_, so swapping the install folder neither moves nor replaces
    // them.
    marker_ = dir() / "started.txt";
    pids_ = dir() / "started-pids.txt";
    write_stub(root_ / "Kelmar.exe", "old");
    write(rel(root_ / "config.ini"), "user config");
    write(rel(root_ / "config" / "user.json"), "{}");
    write(rel(root_ / "audit" / "log.txt"), "log");
    // The capital suffix checks that workbooks are recognised whatever their case; the package
    // brings an index.xlsx that differs from this name in case alone.
    write(rel(root_ / "Index.XLSX"), "user workbook");
    write(rel(root_ / "macros.xlsm"), "user macros");
    write(rel(root_ / "old.dll"), "old library");
    // The value is copied before setenv, which may invalidate the pointer from getenv. had_tmpdir_
    // tells an unset variable from an empty one, so that TearDown can restore either.
    const char* temp = std::getenv("TMPDIR");
    saved_tmpdir_ = temp ? temp : "";
    had_tmpdir_ = temp != nullptr;
    fs::create_directories(dir() / "tmp");
    ::setenv("TMPDIR", (dir() / "tmp").c_str(), 1);
  }
  void TearDown() override {
    // The programs the installer started stay up (as a real one would): end them.
    if (fs::exists(pids_)) {
      // Read while dir() still exists. The file holds one id per line, from each stub that was
      // started without --version, the restarted old program included.
      std::istringstream pids(read_text(pids_));
      for (long long pid = 0; pids >> pid;) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    if (had_tmpdir_)
      ::setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    TempDirTest::TearDown();
  }

  // write() takes paths relative to dir(), while the fixture keeps absolute ones.
  std::string rel(const fs::path& path) const { return path.lexically_relative(dir()).string(); }

  // A stand-in program: answers --version; otherwise notes the folder it runs in and its
  // arguments, then stays up (`stays_up` false: ends at once with status 0).
  std::string stub(const std::string& label, bool stays_up = true) const {
    // ${1+ $*} adds a blank and the arguments only if there are some, so a start without arguments
    // notes just the folder. exec keeps the shell's process id, so the id written by echo $$ is
    // that of the sleep, and killing it leaves nothing behind.
    return "#!/bin/sh\nif [ \"${1-}\" = --version ]; then echo 'kelmar " + label + "'; exit 0; fi\nprintf '" + label +
           " %s\\n' \"$PWD${1+ $*}\" >> " + shell_literal(marker_.string()) + "\necho $$ >> " +
           shell_literal(pids_.string()) + "\n" + (stays_up ? "exec sleep 60\n" : "exit 0\n");
  }
  void write_stub(const fs::path& path, const std::string& label) const {
    // The file is written first and made executable afterwards; without that the script could not
    // start the stub.
    write(rel(path), stub(label));
    fs::permissions(path, fs::perms::owner_all);
  }

  // Zips a new version under the top folder Kelmar. Its config.ini and config/default.json collide
  // with the user's and must lose; new.dll shows that the package's own files arrive. Mode 0100755
  // marks a regular file with execute rights.
  fs::path package(const std::string& executable_text) const {
    const fs::path path = dir() / "downloads" / "kelmar-1.2.0.zip";
    fs::create_directories(path.parent_path());
    kelmar_test::make_zip(path, json::array({
                                    json{{"name", "Kelmar/Kelmar.exe"}, {"data", executable_text}, {"mode", 0100755}},
                                    json{{"name", "Kelmar/config.ini"}, {"data", "package config"}},
                                    json{{"name", "Kelmar/config/default.json"}, {"data", "package default"}},
                                    json{{"name", "Kelmar/index.xlsx"}, {"data", "package workbook"}},
                                    json{{"name", "Kelmar/new.dll"}, {"data", "new library"}},
                                }));
    return path;
  }

  // The entries next to the install folder whose names start with `prefix`; this is where backup,
  // stage and failed folders appear.
  std::vector<fs::path> beside(const std::string& prefix) const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(root_.parent_path())) {
      if (entry.path().filename().string().rfind(prefix, 0) == 0) out.push_back(entry.path());
    }
    return out;
  }
  // Anything of an install left in the temporary folder: work folders, control folders, scripts.
  bool work_folders_left() const {
    for (const auto& entry : fs::directory_iterator(dir() / "tmp")) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("kelmar-update-", 0) == 0 || name == "KelmarSorterUpdater") return true;
    }
    return false;
  }
  // The script run directly, as the program would start it, with its control folder in dir().
  kelmar_test::ProcessResult run_script(const fs::path& package_path, long long pid) {
    // Kept in a member so that a test can look at the status file and the control folder after the
    // script has ended.
    channel_ = make_installer_channel(dir() / "control");
    // The fixed token of 32 letters c makes the folder names predictable, such as the failed
    // folder that the rollback test expects.
    const std::string text = build_posix_installer_script(package_path, root_, "Kelmar.exe", pid, "Kelmar",
                                                          "/usr/bin/unzip", std::string(32, 'c'), channel_);
    const fs::path script = channel_.folder / "install.sh";
    write(rel(script), text);
    // Runs in the foreground, so on return the script is finished, and its exit status and error
    // text are in the result.
    return kelmar_test::run_process({"/bin/sh", script.string()}, {{"TMPDIR", (dir() / "tmp").string()}}, dir());
  }
  // Waits until no part of the install is left in the temporary folder.
  void wait_for_clean_up() const {
    // Running out of time is no failure here; the callers check work_folders_left() themselves
    // afterwards.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (work_folders_left() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  fs::path root_;
  fs::path marker_;
  fs::path pids_;
  InstallerChannel channel_;
  std::string saved_tmpdir_;
  bool had_tmpdir_ = false;
};

// The whole way through launch_atomic_update: staging, stopping the old program, swapping the
// folders, restarting with the given arguments and clearing up.
TEST_F(PosixInstallerTest, LaunchedUpdateSwapsFoldersKeepsUserFilesAndRestarts) {
  const fs::path pkg = package(stub("new"));
  std::string sha = file_sha256(pkg);
  // The capitals here and the blanks added in the call check that the hash is normalised before it
  // is compared. The cast matters because toupper is undefined for negative char values.
  for (auto& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));  // capitals are fine
  OldProcess old;
  const fs::path script =
      launch_atomic_update(pkg, root_, "  " + sha + " ", "Kelmar.exe", old.pid(), {"--serve", "it's here"});
  // Returned once the installer reported the new folder staged: the old program still runs.
  EXPECT_EQ(script.parent_path().parent_path(), dir() / "tmp" / "KelmarSorterUpdater");
  EXPECT_EQ(script.extension(), ".sh");
  EXPECT_TRUE(old.alive());
  EXPECT_FALSE(fs::exists(marker_));

  // The launch returns before the swap, so the result can be checked only after this wait. The old
  // process is collected after it, so the installer must go on although the ended child still has
  // its entry in the process table.
  wait_for_clean_up();
  const fs::path log = pkg.parent_path() / "installer.log";
  // A sleep that ran out would have exited with status 0, so SIGKILL in the status proves that the
  // process was stopped from outside.
  const int status = old.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << read_text(log);
  // Started in the new folder with the arguments it was given.
  EXPECT_EQ(read_text(marker_), "new " + root_.string() + " --serve it's here\n") << read_text(log);
  EXPECT_FALSE(work_folders_left()) << read_text(log);

  EXPECT_EQ(read_text(root_ / "Kelmar.exe"), stub("new"));
  EXPECT_EQ(read_text(root_ / "new.dll"), "new library");
  // The new folder takes the place of the old one and is not merged into it, so a file that the
  // package lacks disappears.
  EXPECT_FALSE(fs::exists(root_ / "old.dll"));
  EXPECT_EQ(read_text(root_ / "config.ini"), "user config");
  EXPECT_TRUE(fs::exists(root_ / "config" / "user.json"));
  EXPECT_FALSE(fs::exists(root_ / "config" / "default.json"));  // the folder is replaced wholesale
  EXPECT_EQ(read_text(root_ / "audit" / "log.txt"), "log");
  EXPECT_EQ(read_text(root_ / "Index.XLSX"), "user workbook");
  EXPECT_EQ(read_text(root_ / "macros.xlsm"), "user macros");
  EXPECT_EQ(read_text(root_ / "index.xlsx"), "package workbook");  // another name on POSIX

  const auto backups = beside(".kelmar-backup-");
  ASSERT_EQ(backups.size(), 1u);
  // The backup name carries a time stamp, eight digits for the day and six for the time, where the
  // stage and failed names carry the token.
  EXPECT_TRUE(Regex(R"(\.kelmar-backup-\d{8}-\d{6})").fullmatch(backups[0].filename().string()).has_value());
  EXPECT_EQ(read_text(backups[0] / "old.dll"), "old library");
  EXPECT_EQ(read_text(backups[0] / "Kelmar.exe"), stub("old"));
  EXPECT_TRUE(beside(".kelmar-stage-").empty());
  EXPECT_TRUE(beside(".kelmar-failed-").empty());
  EXPECT_FALSE(work_folders_left());
  // Had a shell expanded the folder name, touch would have run, and a file of one of these names
  // below dir() gives that away.
  for (const auto& entry : fs::recursive_directory_iterator(dir())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name != "PWNED" && name != "PWNED2") << entry.path();
  }
}

// A new program that does not stay up is no working program: the old folder comes back and is
// started again, the new one is kept aside under the failure name.
TEST_F(PosixInstallerTest, NewProgramThatEndsAtOnceIsRolledBack) {
  // This stub still answers --version, so it passes the check before the swap and fails only when
  // it is started from the install folder.
  const fs::path pkg = package(stub("new", false));
  OldProcess old;
  const auto result = run_script(pkg, old.pid());
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("ended at once"), std::string::npos) << result.err;
  // The old process was already stopped when the new program failed, so going back means starting
  // the old version afresh, not just renaming folders.
  EXPECT_TRUE(WIFSIGNALED(old.wait()));
  EXPECT_EQ(read_text(root_ / "Kelmar.exe"), stub("old"));
  EXPECT_EQ(read_text(root_ / "old.dll"), "old library");
  // The order of the lines shows both starts: first the new program, then the old one, each from
  // the same folder path.
  EXPECT_EQ(read_text(marker_), "new " + root_.string() + "\nold " + root_.string() + "\n");
  const auto failed = beside(".kelmar-failed-");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].filename(), ".kelmar-failed-" + std::string(32, 'c'));
  EXPECT_EQ(read_text(failed[0] / "new.dll"), "new library");
  // The backup was renamed back to the install folder, so none may be left beside it.
  EXPECT_TRUE(beside(".kelmar-backup-").empty());
  EXPECT_TRUE(beside(".kelmar-stage-").empty());
  EXPECT_FALSE(work_folders_left());
  EXPECT_FALSE(fs::exists(channel_.folder));  // after its claim the installer clears up itself
}

// A failure before the swap reaches the program as a refusal with the installer's reason; the
// installed program, the running one and the temporary folder are as they were before.
TEST_F(PosixInstallerTest, FailureBeforeTheSwapIsReportedAndLeavesEverythingAlone) {
  struct Case {
    const char* name;
    std::string executable;
    std::string reason;
  };
  // The first stub cannot be executed at all, the second runs but returns 3; both must lead to the
  // same reason.
  const Case cases[] = {
      {"program that cannot run", "#!/nonexistent/interpreter\n", "新版本程序无法运行，已取消安装"},
      {"program that fails --version", "#!/bin/sh\nexit 3\n", "新版本程序无法运行，已取消安装"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pkg = package(c.executable);
    OldProcess old;
    try {
      launch_atomic_update(pkg, root_, file_sha256(pkg), "Kelmar.exe", old.pid());
      ADD_FAILURE() << "reported as staged";
    } catch (const RuntimeError& error) {
      // The script reports the bare reason, and the program's side puts its own prefix before it.
      EXPECT_EQ(std::string(error.what()), "更新安装失败：" + c.reason);
    }
    EXPECT_TRUE(old.alive());
    EXPECT_EQ(read_text(root_ / "Kelmar.exe"), stub("old"));
    EXPECT_TRUE(beside(".kelmar-backup-").empty());
    EXPECT_TRUE(beside(".kelmar-stage-").empty());
    wait_for_clean_up();
    EXPECT_FALSE(work_folders_left());
    // Stubs write the marker only when started without --version, so its absence means that no
    // version was started for real.
    EXPECT_FALSE(fs::exists(marker_));
  }

  // The script's own check of the payload, reported the same way.
  const fs::path pkg = dir() / "downloads" / "broken.zip";
  // The zip has the expected top folder but no Kelmar.exe in it. Running the script directly
  // leaves the status file for the test to read, with no waiting program in between.
  kelmar_test::make_zip(pkg, json::array({json{{"name", "Kelmar/other.exe"}, {"data", "x"}}}));
  OldProcess old;
  const auto result = run_script(pkg, old.pid());
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("更新包缺少主程序"), std::string::npos) << result.err;
  // The report is two lines, the word failed and then the reason.
  EXPECT_EQ(read_text(channel_.status_file), "failed\n更新包缺少主程序\n");
  // The script deletes itself, yet the status file beside it stays readable for the side that
  // waits for the report.
  EXPECT_FALSE(fs::exists(channel_.folder / "install.sh"));
  EXPECT_TRUE(old.alive());
  EXPECT_FALSE(work_folders_left());
}

// A program that gave up waiting claims the install first: the installer then stands down.
TEST_F(PosixInstallerTest, InstallerStandsDownWhenTheProgramGaveUp) {
  const fs::path pkg = package(stub("new"));
  OldProcess old;
  channel_ = make_installer_channel(dir() / "control");
  // Creating a folder is atomic and fails if it already exists, so just one side can win the
  // claim. Here the program's side has won before the script starts.
  fs::create_directory(channel_.claim_folder);
  // Built here and not by run_script, which makes a new channel of its own and would leave no
  // chance to place the claim first.
  const std::string text = build_posix_installer_script(pkg, root_, "Kelmar.exe", old.pid(), "Kelmar", "/usr/bin/unzip",
                                                        std::string(32, 'c'), channel_);
  write(rel(channel_.folder / "install.sh"), text);
  const auto result = kelmar_test::run_process({"/bin/sh", (channel_.folder / "install.sh").string()},
                                               {{"TMPDIR", (dir() / "tmp").string()}}, dir());
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("程序已不再等待安装"), std::string::npos) << result.err;
  EXPECT_TRUE(old.alive());
  EXPECT_EQ(read_text(root_ / "Kelmar.exe"), stub("old"));
  EXPECT_TRUE(beside(".kelmar-stage-").empty());
  EXPECT_FALSE(work_folders_left());
  // And the program's side: no report in time means a claim and a refusal.
  const InstallerChannel waiting = make_installer_channel(dir() / "control");
  try {
    // With no installer on this channel and a wait of zero, the deadline passes without a report,
    // so the call must refuse.
    await_installer_report(waiting, std::chrono::milliseconds(0));
    ADD_FAILURE() << "no refusal";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()), "安装程序没有按时准备好新版本，已取消安装");
  }
  // No installer will come to clear this channel, so the waiting side has to remove the folder
  // itself.
  EXPECT_FALSE(fs::exists(waiting.folder));
}

// These refusals come from the checks on the hash and the archive, before a script is written, so
// no installer folder may appear.
TEST_F(PosixInstallerTest, RefusedPackagesNeverReachAScript) {
  const fs::path good = package(stub("new"));
  const std::string sha = file_sha256(good);
  const fs::path evil = dir() / "downloads" / "evil.zip";
  // The second name climbs out of the folder it is unpacked into. Its case below passes the zip's
  // real hash, so only the check of the entry names can refuse it.
  kelmar_test::make_zip(evil, json::array({json{{"name", "Kelmar.exe"}, {"data", "x"}},
                                           json{{"name", "../../outside.txt"}, {"data", "x"}}}));
  struct Case {
    const char* name;
    fs::path package;
    std::string sha;
    std::string message;
  };
  // A SHA-256 has 64 hex digits; substr(1) leaves 63, which is refused for its form with the same
  // message as an empty hash.
  const Case cases[] = {
      {"hash missing", good, "", "更新清单没有有效的 sha256，已取消安装"},
      {"hash too short", good, sha.substr(1), "更新清单没有有效的 sha256，已取消安装"},
      {"hash of another file", good, std::string(64, '0'), "更新包校验失败，已取消安装"},
      {"unsafe entry with a matching hash", evil, file_sha256(evil), "更新包包含不安全路径：../../outside.txt"},
  };
  // One process serves all the cases, because none of them may touch it; it is checked once at the
  // end.
  OldProcess old;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      launch_atomic_update(c.package, root_, c.sha, "Kelmar.exe", old.pid());
      ADD_FAILURE() << "launched";
    } catch (const UpdateArchiveError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  EXPECT_FALSE(fs::exists(dir() / "tmp" / "KelmarSorterUpdater"));
  EXPECT_TRUE(old.alive());
  EXPECT_EQ(read_text(root_ / "Kelmar.exe"), stub("old"));
}

}  // namespace
}  // namespace kelmar_sorter
