// The whole self-update as an operator's machine sees it: two packages built from this tree by
// scripts/package.sh (once per run, into build/update-e2e), the older one unpacked into an install
// folder and started in serve mode, the newer one and its manifest on a loopback server. Checks,
// then installs over HTTP: a corrupted package and a server that dies half-way install nothing;
// the good one ends the old process, swaps the folders keeping the operator's files, and the new
// version answers on the same address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "kelmar_sorter/support/http.hpp"
#include "kelmar_sorter/support/json_text.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace kelmar_test {
namespace {

using kelmar_sorter::Json;
using namespace std::chrono_literals;

inline constexpr const char* OLD_VERSION = "1.1.11";
inline constexpr const char* NEW_VERSION = "1.1.12";
inline constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef";

fs::path work_folder() {
  return fs::path(program_path()).parent_path() / "update-e2e";
}
fs::path package_of(const std::string& version) {
  return work_folder() / version / ("kelmar-sorter-" + version + ".zip");
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The processes whose program is `program` (the new version, which the installer started).
std::vector<pid_t> processes_of(const fs::path& program) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) == program) found.push_back(std::stoi(name));
  }
  return found;
}

class UpdateEndToEnd : public TempDirTest {
 protected:
  // Both packages, built once per run.
  static void SetUpTestSuite() {
    for (const std::string version : {OLD_VERSION, NEW_VERSION}) {
      // The script's own build folder (build-release beside build): at the same depth as the test
      // build, so the compiler cache serves its objects.
      const ProcessResult built = run_process({"bash", tests_dir() + "/../scripts/package.sh", "--version", version,
                                               "--out", (work_folder() / version).string()});
      ASSERT_EQ(built.status, 0) << built.err;
    }
  }

  void SetUp() override {
    TempDirTest::SetUp();
    if (HasFatalFailure()) return;
    install_ = dir() / "apps" / "kelmar";
    fs::create_directories(install_);
    ASSERT_EQ(run_process({"unzip", "-q", package_of(OLD_VERSION).string(), "-d", install_.string()}).status, 0);
    new_package_ = read_text(package_of(NEW_VERSION));
    manifest_ = kelmar_sorter::read_json_file(work_folder() / NEW_VERSION / "latest.json");
    server_ = std::make_unique<LoopbackHttpServer>([this](const HttpExchange& request) {
      std::lock_guard lock(mutex_);
      const auto found = replies_.find(request.target);
      return found == replies_.end() ? HttpReply(404, "missing") : found->second;
    });
    // The operator's own configuration and cache folder.
    std::string config = read_text(install_ / "config.example.ini");
    const std::string option = "manifest_url =";
    config.replace(config.find(option), option.size(), option + " " + server_->base_url() + "/feed/latest.json");
    write("apps/kelmar/config.ini", "; the operator's own\n" + config);
    write("apps/kelmar/audit/operator-note.txt", "keep me");
    fs::create_directories(dir() / "tmp");
  }

  void TearDown() override {
    if (old_pid_ > 0) {
      ::kill(old_pid_, SIGKILL);
      ::waitpid(old_pid_, nullptr, 0);
    }
    // The new version (started by the installer, so not our child) ends before its folder goes.
    for (const pid_t pid : processes_of(install_ / "kelmar-sorter")) ::kill(pid, SIGTERM);
    for (int i = 0; i < 100 && !processes_of(install_ / "kelmar-sorter").empty(); ++i) {
      std::this_thread::sleep_for(100ms);
    }
    server_.reset();
    TempDirTest::TearDown();
  }

  void serve(const std::string& target, HttpReply reply) {
    std::lock_guard lock(mutex_);
    replies_[target] = std::move(reply);
  }
  void serve_manifest(const std::string& sha) {
    Json manifest = manifest_;
    manifest["sha256"] = sha;
    serve("/feed/latest.json", HttpReply(200, manifest.dump()));
  }

  // The installed program in serve mode on a known port, with a known token and a private TMPDIR
  // (where the installer's script and work folder go).
  void start_old() {
    port_ = free_port();
    std::vector<std::string> argv{(install_ / "kelmar-sorter").string(), "--serve", "--port", std::to_string(port_)};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (entry.rfind("TMPDIR=", 0) != 0 && entry.rfind("KELMAR_SORTER_SERVE_TOKEN=", 0) != 0) env.push_back(entry);
    }
    env.push_back("TMPDIR=" + (dir() / "tmp").string());
    env.push_back(std::string("KELMAR_SORTER_SERVE_TOKEN=") + TOKEN);
    std::vector<char*> raw_argv, raw_env;
    for (auto& a : argv) raw_argv.push_back(a.data());
    raw_argv.push_back(nullptr);
    for (auto& e : env) raw_env.push_back(e.data());
    raw_env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, install_.c_str());
    ASSERT_EQ(posix_spawn(&old_pid_, raw_argv[0], &actions, nullptr, raw_argv.data(), raw_env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(wait_for_version(OLD_VERSION), OLD_VERSION);
  }

  Json post(const std::string& operation) const {
    kelmar_sorter::HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/" + operation;
    request.body = "[]";
    request.timeout_seconds = 10;
    request.headers.emplace_back("X-Kelmar-Token", TOKEN);
    const auto answer = kelmar_sorter::http_fetch(request);
    return answer.status == 200 ? Json::parse(answer.body) : Json{{"status", answer.status}};
  }

  // Polls get_state until the server answers; its version, or empty text after 60 s.
  std::string wait_for_version(const std::string& wanted) const {
    std::string seen;
    for (int i = 0; i < 600; ++i) {
      try {
        seen = post("get_state").value("version", "");
        if (seen == wanted) return seen;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(100ms);
    }
    return seen;
  }

  Json run(const std::string& operation) const {
    EXPECT_EQ(post(operation)["ok"], true) << operation;
    for (int i = 0; i < 600; ++i) {
      const Json state = post("get_state");
      if (!state.value("busy", true)) return state;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << operation << " did not end";
    return post("get_state");
  }

  fs::path package_download(const std::string& version) const {
    return install_ / "audit" / "updates" / ("kelmar-sorter-" + version + ".zip");
  }

  fs::path install_;
  std::string new_package_;
  Json manifest_;
  std::unique_ptr<LoopbackHttpServer> server_;
  std::mutex mutex_;
  std::map<std::string, HttpReply> replies_;
  int port_ = 0;
  pid_t old_pid_ = -1;
};

TEST_F(UpdateEndToEnd, InstalledProgramUpdatesItselfAndRefusesBadPackages) {
  const std::string package_name = "/feed/kelmar-sorter-" + std::string(NEW_VERSION) + ".zip";
  ASSERT_EQ(manifest_["url"], package_name.substr(6));  // beside the manifest
  start_old();

  // A corrupted package: nothing installed, the download deleted.
  std::string corrupted = new_package_;
  corrupted[corrupted.size() / 2] ^= 0x55;
  serve(package_name, HttpReply(200, corrupted));
  serve_manifest(manifest_["sha256"]);
  Json state = run("check_for_updates");
  ASSERT_TRUE(state["update"]["available"].get<bool>()) << state["update"].dump();
  EXPECT_EQ(state["update"]["latest_version"], NEW_VERSION);
  state = run("install_update");
  EXPECT_EQ(state["error"], "更新包校验失败，已取消安装");
  EXPECT_FALSE(fs::exists(package_download(NEW_VERSION)));

  // A server that dies half-way through the download: nothing installed, nothing left.
  HttpReply half(200, new_package_.substr(0, new_package_.size() / 2));
  half.content_length = new_package_.size();
  serve(package_name, half);
  state = run("install_update");
  EXPECT_NE(state["error"], "");
  EXPECT_FALSE(fs::exists(package_download(NEW_VERSION)));
  EXPECT_EQ(post("get_state")["version"], OLD_VERSION);
  EXPECT_EQ(::waitpid(old_pid_, nullptr, WNOHANG), 0);  // still running

  // The good package: the old process ends, the new version answers on the same address.
  serve(package_name, HttpReply(200, new_package_));
  EXPECT_EQ(post("install_update")["ok"], true);
  int status = -1;
  for (int i = 0; i < 300 && ::waitpid(old_pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
  old_pid_ = -1;
  // Its own end comes half a second after the install; the installer stops it forcibly when it
  // gets there first (a small package stages faster than that).
  EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) == 0) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
      << status;
  EXPECT_EQ(wait_for_version(NEW_VERSION), NEW_VERSION);
  // The installer's script, control and work folders go once the new version stayed up.
  const auto install_leftovers = [this] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir() / "tmp")) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("kelmar-update-") || name == "KelmarSorterUpdater") names.push_back(name);
    }
    return names;
  };
  for (int i = 0; i < 100 && !install_leftovers().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(install_leftovers(), std::vector<std::string>{});

  EXPECT_EQ(run_process({(install_ / "kelmar-sorter").string(), "--version"}).out,
            "kelmar-sorter " + std::string(NEW_VERSION) + "\n");
  EXPECT_EQ(read_text(install_ / "config.ini").rfind("; the operator's own\n", 0), 0u);
  EXPECT_EQ(read_text(install_ / "audit" / "operator-note.txt"), "keep me");
  EXPECT_TRUE(fs::is_regular_file(package_download(NEW_VERSION)));
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(dir() / "apps")) beside.push_back(entry.path().filename().string());
  ASSERT_EQ(beside.size(), 2u);
  const std::string backup = beside[0] == "kelmar" ? beside[1] : beside[0];
  EXPECT_EQ(backup.rfind(".kelmar-backup-", 0), 0u);
  EXPECT_EQ(run_process({(dir() / "apps" / backup / "kelmar-sorter").string(), "--version"}).out,
            "kelmar-sorter " + std::string(OLD_VERSION) + "\n");
}

}  // namespace
}  // namespace kelmar_test
