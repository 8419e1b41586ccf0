#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/regex.hpp"
#include "kelmar_sorter/updater/installer_script.hpp"
#include "kelmar_sorter/updater/launch_update.hpp"
#include "support/test_support.hpp"
#include "updater/zip_fixture.hpp"

extern char** environ;

namespace kelmar_sorter {
namespace {

using kelmar_test::read_text;
using nlohmann::json;

TEST(InstallerScript, PowerShellLiteralsDoubleEveryKindOfSingleQuote) {
  EXPECT_EQ(powershell_literal("C:\\Program Files\\Kelmar"), "'C:\\Program Files\\Kelmar'");
  EXPECT_EQ(powershell_literal("O'Brien's"), "'O''Brien''s'");
  EXPECT_EQ(powershell_literal("it\u2019s \u2018x\u2019"), "'it\u2019\u2019s \u2018\u2018x\u2019\u2019'");
  EXPECT_EQ(powershell_literal("$(Remove-Item C:\\) `n"), "'$(Remove-Item C:\\) `n'");
  EXPECT_EQ(shell_literal("a'b $(x) `y`"), "'a'\\''b $(x) `y`'");
}

TEST(InstallerScript, PowerShellStepsInOrder) {
  const std::string script =
      build_atomic_installer_script("/tmp/pkg's.zip", "/opt/apps/Kel'mar", "Kelmar.exe", 4242, "Kelmar/bin");
  EXPECT_EQ(script.find('\r'), std::string::npos);
  const auto lines_start = [&](const std::string& line) { return script.find(line + "\n"); };
  EXPECT_EQ(lines_start("$ErrorActionPreference = 'Stop'"), 0u);
  EXPECT_NE(lines_start("$ProcessIdToStop = 4242"), std::string::npos);
  EXPECT_NE(lines_start("$PackagePath = '/tmp/pkg''s.zip'"), std::string::npos);
  EXPECT_NE(lines_start("$InstallRoot = '/opt/apps/Kel''mar'"), std::string::npos);
  EXPECT_NE(lines_start("$ExecutableName = 'Kelmar.exe'"), std::string::npos);
  EXPECT_NE(lines_start("$PayloadFolder = 'Kelmar\\bin'"), std::string::npos);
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
      "Stop-Process -Id $ProcessIdToStop -Force -ErrorAction SilentlyContinue",
      "-lt 40;",
      "Get-Process -Id $ProcessIdToStop",
      "Start-Sleep -Milliseconds 250",
      "throw '旧程序未能退出'",
      "Rename-Item -LiteralPath $InstallRoot -NewName (Split-Path -Leaf $BackupDir)",
      "Rename-Item -LiteralPath $StageDir -NewName (Split-Path -Leaf $InstallRoot)",
      "$SwapDone = $true",
      "Start-Process -FilePath (Join-Path $InstallRoot $ExecutableName) -WorkingDirectory $InstallRoot",
      "if ($SwapDone -and (Test-Path -LiteralPath $InstallRoot))",
      "Rename-Item -LiteralPath $InstallRoot -NewName (Split-Path -Leaf $FailedDir)",
      "Rename-Item -LiteralPath $BackupDir -NewName (Split-Path -Leaf $InstallRoot)",
      "throw $SwapError",
      "finally",
      "Remove-Item -LiteralPath $WorkDir -Recurse -Force",
      "Remove-Item -LiteralPath $StageDir -Recurse -Force",
  };
  std::size_t at = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step);
    const std::size_t found = script.find(step, at);
    ASSERT_NE(found, std::string::npos);
    at = found + step.size();
  }
}

// A stand-in for the running program: a process the installer has to stop and wait for.
class OldProcess {
 public:
  OldProcess() {
    const char* argv[] = {"sleep", "60", nullptr};
    EXPECT_EQ(::posix_spawnp(&pid_, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  }
  ~OldProcess() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  long long pid() const { return pid_; }
  bool alive() const { return ::kill(pid_, 0) == 0 && !reaped_ && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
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
  void SetUp() override {
    TempDirTest::SetUp();
    // Quotes and a command substitution in the folder name: the script must treat it as text.
    root_ = dir() / "apps" / "Kel'mar $(touch PWNED) `touch PWNED2` app";
    marker_ = dir() / "started.txt";
    write_stub(root_ / "Kelmar.exe", "old");
    write(rel(root_ / "config.ini"), "user config");
    write(rel(root_ / "config" / "user.json"), "{}");
    write(rel(root_ / "audit" / "log.txt"), "log");
    write(rel(root_ / "Index.XLSX"), "user workbook");
    write(rel(root_ / "macros.xlsm"), "user macros");
    write(rel(root_ / "old.dll"), "old library");
    const char* temp = std::getenv("TMPDIR");
    saved_tmpdir_ = temp ? temp : "";
    had_tmpdir_ = temp != nullptr;
    fs::create_directories(dir() / "tmp");
    ::setenv("TMPDIR", (dir() / "tmp").c_str(), 1);
  }
  void TearDown() override {
    if (had_tmpdir_)
      ::setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    TempDirTest::TearDown();
  }

  std::string rel(const fs::path& path) const { return path.lexically_relative(dir()).string(); }

  std::string stub(const std::string& label) const {
    // The folder it runs in, then its arguments if any.
    return "#!/bin/sh\nprintf '" + label + " %s\\n' \"$PWD${1+ $*}\" >> " + shell_literal(marker_.string()) + "\n";
  }
  void write_stub(const fs::path& path, const std::string& label) const {
    write(rel(path), stub(label));
    fs::permissions(path, fs::perms::owner_all);
  }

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

  std::vector<fs::path> beside(const std::string& prefix) const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(root_.parent_path())) {
      if (entry.path().filename().string().rfind(prefix, 0) == 0) out.push_back(entry.path());
    }
    return out;
  }
  bool work_folders_left() const {
    for (const auto& entry : fs::directory_iterator(dir() / "tmp")) {
      if (entry.path().filename().string().rfind("kelmar-update-", 0) == 0) return true;
    }
    return false;
  }
  kelmar_test::ProcessResult run_script(const fs::path& package_path, long long pid) const {
    const std::string text = build_posix_installer_script(package_path, root_, "Kelmar.exe", pid, "Kelmar",
                                                          "/usr/bin/unzip", std::string(32, 'c'));
    const fs::path script = write("install.sh", text);
    return kelmar_test::run_process({"/bin/sh", script.string()}, {{"TMPDIR", (dir() / "tmp").string()}}, dir());
  }

  fs::path root_;
  fs::path marker_;
  std::string saved_tmpdir_;
  bool had_tmpdir_ = false;
};

TEST_F(PosixInstallerTest, LaunchedUpdateSwapsFoldersKeepsUserFilesAndRestarts) {
  const fs::path pkg = package(stub("new"));
  std::string sha = file_sha256(pkg);
  for (auto& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));  // capitals are fine
  OldProcess old;
  const fs::path script =
      launch_atomic_update(pkg, root_, "  " + sha + " ", "Kelmar.exe", old.pid(), {"--serve", "it's here"});
  EXPECT_EQ(script.parent_path(), dir() / "tmp" / "KelmarSorterUpdater");
  EXPECT_EQ(script.extension(), ".sh");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((!fs::exists(marker_) || work_folders_left()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int status = old.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << read_text(script.string() + ".log");
  // Started in the new folder with the arguments it was given.
  EXPECT_EQ(read_text(marker_), "new " + root_.string() + " --serve it's here\n")
      << read_text(script.string() + ".log");

  EXPECT_EQ(read_text(root_ / "Kelmar.exe"), stub("new"));
  EXPECT_EQ(read_text(root_ / "new.dll"), "new library");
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
  EXPECT_TRUE(Regex(R"(\.kelmar-backup-\d{8}-\d{6})").fullmatch(backups[0].filename().string()).has_value());
  EXPECT_EQ(read_text(backups[0] / "old.dll"), "old library");
  EXPECT_EQ(read_text(backups[0] / "Kelmar.exe"), stub("old"));
  EXPECT_TRUE(beside(".kelmar-stage-").empty());
  EXPECT_TRUE(beside(".kelmar-failed-").empty());
  EXPECT_FALSE(work_folders_left());
  for (const auto& entry : fs::recursive_directory_iterator(dir())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name != "PWNED" && name != "PWNED2") << entry.path();
  }
}

TEST_F(PosixInstallerTest, FailedStartAfterTheSwapRestoresTheOldFolder) {
  const fs::path pkg = package("#!/nonexistent/interpreter\n");
  OldProcess old;
  const auto result = run_script(pkg, old.pid());
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_TRUE(WIFSIGNALED(old.wait()));
  EXPECT_EQ(read_text(root_ / "Kelmar.exe"), stub("old"));
  EXPECT_EQ(read_text(root_ / "old.dll"), "old library");
  EXPECT_EQ(read_text(marker_), "old " + root_.string() + "\n");
  const auto failed = beside(".kelmar-failed-");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].filename(), ".kelmar-failed-" + std::string(32, 'c'));
  EXPECT_EQ(read_text(failed[0] / "new.dll"), "new library");
  EXPECT_TRUE(beside(".kelmar-backup-").empty());
  EXPECT_TRUE(beside(".kelmar-stage-").empty());
  EXPECT_FALSE(work_folders_left());
}

TEST_F(PosixInstallerTest, FailureBeforeTheSwapLeavesTheInstalledProgramAlone) {
  // A package whose payload lacks the executable (the inspection would refuse it; the script
  // checks again).
  const fs::path pkg = dir() / "downloads" / "broken.zip";
  fs::create_directories(pkg.parent_path());
  kelmar_test::make_zip(pkg, json::array({json{{"name", "Kelmar/other.exe"}, {"data", "x"}}}));
  OldProcess old;
  const auto result = run_script(pkg, old.pid());
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("更新包缺少主程序"), std::string::npos) << result.err;
  EXPECT_TRUE(old.alive());
  EXPECT_EQ(read_text(root_ / "Kelmar.exe"), stub("old"));
  EXPECT_TRUE(beside(".kelmar-backup-").empty());
  EXPECT_TRUE(work_folders_left());  // left for inspection, as the installed program is untouched
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(PosixInstallerTest, RefusedPackagesNeverReachAScript) {
  const fs::path good = package(stub("new"));
  const std::string sha = file_sha256(good);
  const fs::path evil = dir() / "downloads" / "evil.zip";
  kelmar_test::make_zip(evil, json::array({json{{"name", "Kelmar.exe"}, {"data", "x"}},
                                           json{{"name", "../../outside.txt"}, {"data", "x"}}}));
  struct Case {
    const char* name;
    fs::path package;
    std::string sha;
    std::string message;
  };
  const Case cases[] = {
      {"hash missing", good, "", "更新清单没有有效的 sha256，已取消安装"},
      {"hash too short", good, sha.substr(1), "更新清单没有有效的 sha256，已取消安装"},
      {"hash of another file", good, std::string(64, '0'), "更新包校验失败，已取消安装"},
      {"unsafe entry with a matching hash", evil, file_sha256(evil), "更新包包含不安全路径：../../outside.txt"},
  };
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
