// Update check and install against a loopback update server: good and hostile manifests, the
// address read anew from the configuration, and the download's failures (digest, a server that
// dies half-way, file: addresses, packages the installer refuses). The successful install, which
// ends the process, is the end-to-end test's (tests/update).
#include "bridge/bridge_fixture.hpp"
#include "kelmar_sorter/app/version.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/updater/update_archive.hpp"
#include "updater/zip_fixture.hpp"

namespace kelmar_test {
namespace {

// A small zip holding `names` (each with its name as its text).
std::string zip_bytes(const fs::path& folder, const std::vector<std::string>& names) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& name : names) entries.push_back({{"name", name}, {"data", name}});
  // The fixed name made.zip serves for each call, so the file is read back and removed before
  // returning. Two calls on the same folder don't meet, and the caller holds the bytes alone.
  const fs::path file = folder / "made.zip";
  make_zip(file, entries);
  std::string bytes = read_text(file);
  fs::remove(file);
  return bytes;
}

// Joins a bridge to an HTTP server on the loopback address whose replies the test sets by request
// target. The server's handler and the test body both use replies_, so mutex_ is held for each
// access to it. A test sets an answer, points the configuration at it, then runs a check and reads
// the state that comes back.
class UpdatesTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    // The handler returns a copy of the stored reply, made while the lock is still held, so a
    // later answer() can't change a reply already being sent. A target nobody set gets a 404.
    server_ = std::make_unique<LoopbackHttpServer>([this](const HttpExchange& request) {
      std::lock_guard lock(mutex_);
      const auto found = replies_.find(request.target);
      return found == replies_.end() ? HttpReply(404, "missing") : found->second;
    });
  }
  // The bridge fixture goes first, while the server can still answer. The explicit reset matters
  // too: server_ is declared before mutex_ and replies_, so left to the destructor it would
  // outlive both, and its handler uses them.
  void TearDown() override {
    BridgeTest::TearDown();
    server_.reset();
  }
  // Replaces an earlier reply for the same target, which lets the case loops reuse /m.json round
  // after round.
  void answer(const std::string& target, HttpReply reply) {
    std::lock_guard lock(mutex_);
    replies_[target] = std::move(reply);
  }
  std::string url(const std::string& target) const { return server_->base_url() + target; }
  // The returned path is needed once, for make_bridge. Later calls ignore it: they change the
  // configuration under a bridge that is already running.
  fs::path use_manifest_url(const std::string& address) {
    return write_config("[updates]\nmanifest_url = " + address + "\n");
  }
  // A manifest (schema 2 unless told) for version `version` whose package lies at `package`.
  static Json manifest(const std::string& version, const std::string& package, const std::string& sha, int schema = 2) {
    // An empty `sha` still writes the sha256 key, with an empty value. `package` may be a bare
    // file name or a full address.
    return Json{{"schema_version", schema}, {"app_version", version}, {"channel_version", version},
                {"release_generation", 2},  {"url", package},         {"sha256", sha}};
  }
  // The call answers as soon as the operation has started, so its result lies in the state that
  // wait_idle returns.
  Json check() {
    EXPECT_EQ(call("check_for_updates")["message"], "操作已开始");
    return wait_idle();
  }
  fs::path package_file(const std::string& version) const {
    return audit() / "updates" / ("kelmar-sorter-" + version + ".zip");
  }

  std::unique_ptr<LoopbackHttpServer> server_;
  std::mutex mutex_;
  std::map<std::string, HttpReply> replies_;
};

TEST_F(UpdatesTest, CheckReplacesTheRecordWhole) {
  const std::string sha(64, 'a');
  // The digest is served as 64 capital A's and the package as a bare name. The record expected
  // below has the digest in lower case and the name resolved beside the manifest:
  // /feed/latest.json gives /feed/kelmar-sorter-9.0.0.zip.
  answer("/feed/latest.json",
         HttpReply(200, manifest("9.0.0", "kelmar-sorter-9.0.0.zip", std::string(64, 'A')).dump()));
  // The blanks around the address must be gone from the record after the check.
  make_bridge(false, use_manifest_url("  " + url("/feed/latest.json") + "  "));
  // Before the first check the record shows this built-in address, not the configured one.
  EXPECT_EQ(state()["update"]["manifest_url"], "http://127.0.0.1:8765/kelmar-sorter/latest.json");

  const Json found = check();
  const std::string message = "发现新版本 9.0.0，可以更新";
  // Comparing the whole object also fails on a key too many or too few. package_path is empty
  // because a check downloads no package.
  EXPECT_EQ(found["update"], (Json{{"current_version", kelmar_sorter::PROGRAM_VERSION},
                                   {"manifest_url", url("/feed/latest.json")},
                                   {"available", true},
                                   {"latest_version", "9.0.0"},
                                   {"channel_version", "9.0.0"},
                                   {"release_generation", 2},
                                   {"download_url", url("/feed/kelmar-sorter-9.0.0.zip")},
                                   {"sha256", sha},
                                   {"package_path", ""},
                                   {"message", message}}));
  EXPECT_EQ(found["message"], message);
  EXPECT_EQ(found["error"], "");
  EXPECT_EQ(found["logs"].back()["message"], message);

  // The address is read anew at each check; a manifest of the running version is no update.
  answer("/other.json", HttpReply(200, manifest(kelmar_sorter::PROGRAM_VERSION, "p.zip", sha).dump()));
  // The bridge is not made again here, so an address kept from its start would make the next check
  // read the old manifest.
  use_manifest_url(url("/other.json"));
  const Json same = check();
  EXPECT_EQ(same["update"]["manifest_url"], url("/other.json"));
  EXPECT_FALSE(same["update"]["available"].get<bool>());
  EXPECT_EQ(same["update"]["message"], "当前版本与更新包版本相同");
}

TEST_F(UpdatesTest, FailedChecksNeverFailTheOperation) {
  const std::string SHA(64, 'a');
  HttpReply html(200, "<html><body>login</body></html>");
  html.headers.emplace_back("Content-Type", "text/html");
  HttpReply to_file(302, "");
  to_file.headers.emplace_back("Location", "file:///etc/passwd");
  // The header declares 2,000,000,000 bytes while the body holds one, so the size error expected
  // below has to come from the declared length.
  HttpReply huge(200, "{");
  huge.content_length = 2'000'000'000ULL;
  struct Case {
    std::string name;
    std::optional<HttpReply> reply;  // none: nobody listens
    // An empty part accepts any reason, since find("") matches at 0; the separate check for a
    // non-empty error still applies. It is used where the wording is not pinned down.
    std::string error_part;
  };
  const std::vector<Case> cases{
      {"json list", HttpReply(200, "[1, 2]"), "更新清单格式不正确"},
      {"html page", html, "更新清单"},
      {"redirect to file:", to_file, ""},
      {"2 GB Content-Length", huge, "下载内容超过允许的大小，已停止下载"},
      {"not found", HttpReply(404, "missing"), "404"},
      {"schema 2 without sha256", HttpReply(200, manifest("9.0.0", "p.zip", "").dump()), "新版更新清单缺少有效 sha256"},
      {"unreachable", std::nullopt, ""},
      // The version names the downloaded file: one that climbs out of the download folder is no
      // version.
      {"version with folder parts", HttpReply(200, manifest("9.0.0/../../../../victim", "p.zip", SHA).dump()),
       "更新清单的版本号格式不正确"},
  };
  make_bridge(false, use_manifest_url(url("/m.json")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string address = url("/m.json");
    if (c.reply) {
      answer("/m.json", *c.reply);
    } else {
      // This server exists to obtain a port. It is destroyed at the end of the block, so the
      // address kept from it has no listener when the check runs.
      LoopbackHttpServer gone([](const HttpExchange&) { return HttpReply(200, ""); });
      address = gone.base_url() + "/m.json";
    }
    use_manifest_url(address);
    const Json after = check();
    const Json& update = after["update"];
    EXPECT_FALSE(update["available"].get<bool>());
    EXPECT_EQ(update["manifest_url"], address);
    EXPECT_EQ(update["latest_version"], "");
    EXPECT_EQ(update["download_url"], "");
    const std::string message = update["message"].get<std::string>();
    const std::string head = "更新检查失败：", tail = "；地址：" + address;
    ASSERT_EQ(message.rfind(head, 0), 0u) << message;
    // The sizes are unsigned: without this stop, a message shorter than head and tail together
    // would wrap the length passed to substr below.
    ASSERT_GE(message.size(), head.size() + tail.size());
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
    // What is left between head and tail is the reason shown to the operator.
    const std::string error = message.substr(head.size(), message.size() - head.size() - tail.size());
    EXPECT_NE(error, "");
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    EXPECT_EQ(after["message"], message);
    // A failed check counts as a finished operation with a warning, so the error field, which a
    // failed install fills, stays empty.
    EXPECT_EQ(after["error"], "");
    EXPECT_EQ(after["logs"].back()["level"], "warning");
    // The operator reads the program's own words; the log keeps the raw reason after them.
    const std::string logged = after["logs"].back()["message"].get<std::string>();
    EXPECT_TRUE(logged.starts_with(message + "：")) << logged;
    EXPECT_GT(logged.size(), message.size() + std::string("：").size());
  }
}

TEST_F(UpdatesTest, InstallRefusalsAndDownloadFailures) {
  const std::string good = zip_bytes(dir(), {"kelmar-sorter", "README.md"});
  const std::string good_sha = kelmar_sorter::sha256_hex(good);
  const std::string no_program = zip_bytes(dir(), {"README.md"});
  // Announces the full size but sends half of the bytes, so the transfer ends short of its
  // declared length.
  HttpReply half(200, good.substr(0, good.size() / 2));
  half.content_length = good.size();
  HttpReply to_file(302, "");
  to_file.headers.emplace_back("Location", "file://" + path_text(dir() / "x.zip"));
  // The redirect's target really exists and matches good_sha. Were the file: address followed, the
  // digest would pass, so the failure must come before that.
  write("x.zip", good);

  make_bridge(false, use_manifest_url(url("/m.json")));
  // No check has run yet, so there is no version on record and the call refuses at once instead of
  // starting an operation.
  EXPECT_EQ(call("install_update"), (Json{{"ok", false}, {"message", "没有可安装的新版本，请先检查更新"}}));

  struct Case {
    std::string name;
    HttpReply package;
    std::string sha;
    std::string error;
    // Whether the package file is still in the updates folder after the failure: gone when the
    // download or its digest fails, kept when the install is refused later.
    bool package_stays;
    // Schema 1 without a digest is still offered by the check and refused at install; schema 2
    // without one already fails the check, as the test above shows.
    int schema = 2;
  };
  const std::vector<Case> cases{
      {"digest mismatch", HttpReply(200, good), std::string(64, '0'), "更新包校验失败，已取消安装", false},
      {"dies half-way", half, good_sha, "", false},
      {"redirect to file:", to_file, good_sha, "", false},
      {"not found", HttpReply(404, "gone"), good_sha, "404", false},
      {"installer refuses the package", HttpReply(200, no_program), kelmar_sorter::sha256_hex(no_program),
       "更新包必须且只能包含一个 kelmar-sorter", true},
      {"old manifest without sha256", HttpReply(200, good), "", "更新清单没有有效的 sha256，已取消安装", true, 1},
  };
  // Each round has its own version and package path, 9.0.1 with /dl/1.zip and so on, so a package
  // left by one case can't satisfy the file check of another.
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Another host name for the package than the manifest's: allowed.
    const std::string version = "9.0." + std::to_string(++round);
    const std::string package_url =
        "http://localhost:" + std::to_string(server_->port()) + "/dl/" + std::to_string(round) + ".zip";
    answer("/m.json", HttpReply(200, manifest(version, package_url, c.sha, c.schema).dump()));
    answer("/dl/" + std::to_string(round) + ".zip", c.package);
    // The check has to succeed first; otherwise install_update would refuse for want of a version
    // and the case would test nothing.
    ASSERT_TRUE(check()["update"]["available"].get<bool>());
    EXPECT_EQ(call("install_update")["message"], "操作已开始");
    const Json after = wait_idle();
    EXPECT_EQ(after["message"], "操作失败");
    EXPECT_NE(after["error"], "");
    EXPECT_NE(after["error"].get<std::string>().find(c.error), std::string::npos) << after["error"];
    EXPECT_EQ(fs::exists(package_file(version)), c.package_stays);
    // No temporary download is left beside it.
    std::size_t leftovers = 0;
    for (const auto& entry : fs::directory_iterator(audit() / "updates")) {
      // Adds 1 for each name that begins with a dot, the form a temporary download's name takes
      // here.
      leftovers += path_text(entry.path().filename()).rfind(".", 0) == 0;
    }
    EXPECT_EQ(leftovers, 0u);
    // The record keeps the check's values, so the operator can retry.
    EXPECT_TRUE(after["update"]["available"].get<bool>());
    EXPECT_EQ(after["update"]["package_path"], "");
  }
  // A successful install ends the process, so an exit code recorded here would mean that one of
  // the failures went on to that step.
  EXPECT_TRUE(desktop_->exit_codes().empty());
}

}  // namespace
}  // namespace kelmar_test
