// The demo world: what it holds and that its peers behave like the real ones (the coordinator's
// reads and signed links, the world's `dws` writing and reading back the table file), how folders
// are refused, reused, reset and rebuilt, and the operator's road walked over HTTP against
// `--demo` as a process.
#include <stdlib.h>
#include <unistd.h>

#include <set>

#include "kelmar_sorter/demo/coordinator.hpp"
#include "kelmar_sorter/demo/world.hpp"
#include "kelmar_sorter/dingtalk/coordinator.hpp"
#include "kelmar_sorter/dingtalk/dws_gateway.hpp"
#include "kelmar_sorter/pipeline/auto_match.hpp"
#include "kelmar_sorter/settings/settings.hpp"
#include "kelmar_sorter/support/clock.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/http.hpp"
#include "kelmar_sorter/support/json_text.hpp"
#include "support/running_program.hpp"
#include "support/test_support.hpp"

namespace kelmar_test {
namespace {

using kelmar_sorter::Json;
namespace ks = kelmar_sorter;

// Small photos make a world in a second or two; KELMAR_DEMO_PHOTO_WIDTH=1200 checks the world
// the interactive demo builds.
int test_photo_width() {
  const char* text = ::getenv("KELMAR_DEMO_PHOTO_WIDTH");
  return text != nullptr ? std::atoi(text) : 320;
}
constexpr const char* PATH_COLUMN = "平铺图路径";

ks::DemoWorld make_world(const fs::path& folder, bool reset = false) {
  ks::DemoWorldOptions options;
  options.reset = reset;
  options.photo_width = test_photo_width();
  return ks::prepare_demo_world(folder, options);
}

// What the world promises: the style numbers of each kind of style image.
std::set<std::string> styles_of(const fs::path& world, const std::set<std::string>& kinds) {
  std::set<std::string> found;
  const Json promised = ks::read_json_file(world / "styles.json");
  for (const Json& style : promised.at("styles")) {
    if (kinds.contains(style.at("spu").get<std::string>()) || kinds.contains(style.at("kind").get<std::string>()))
      found.insert(style.at("spu").get<std::string>());
  }
  return found;
}

// The world's `dws` first on this process's search path while a test runs.
class SearchPathFirst {
 public:
  explicit SearchPathFirst(const fs::path& folder) : old_(::getenv("PATH") ? ::getenv("PATH") : "") {
    ::setenv("PATH", (folder.string() + ":" + old_).c_str(), 1);
  }
  ~SearchPathFirst() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

class DemoWorldTest : public TempDirTest {};

// One world, its peers as the program reaches them: the coordinator reader, matching over the
// downloaded style images, the signed links, and a write through `dws` read back on both sides.
TEST_F(DemoWorldTest, PeersServeTheTableAndMatchingFindsWhatTheWorldPromises) {
  const ks::DemoWorld world = make_world(dir() / "demo");
  ASSERT_TRUE(world.created);
  const ks::AppSettings settings = ks::load_settings(world.folder / "config.ini");
  ks::DemoCoordinator coordinator(world.folder, "demo-token");
  coordinator.write_queue_env();

  const ks::CoordinatorSnapshotReader reader(settings.queue_env);
  const Json unfinished = reader.read_unfinished(settings.spu_field, settings.style_image_field,
                                                 settings.category_field, settings.writeback_path_field_candidates);
  const Json full = reader.read();
  EXPECT_EQ(unfinished.at("rows").size(), 40u);
  EXPECT_EQ(full.at("rows").size(), 44u);  // and the styles done earlier, paths filled

  // Matching as the assistant runs it (the UI settings' folders are relative to the world).
  const Json ui = ks::read_json_file(settings.audit_root / "ui-settings.json");
  Json stats;
  const std::vector<std::string> matched =
      ks::_auto_match_spus(unfinished, settings, world.folder / ui.at("photo_root").get<std::string>(),
                           settings.style_download_root, {}, {}, [&stats](const Json& s) { stats = s; });
  const std::set<std::string> expected = styles_of(world.folder, {"same", "resized"});
  EXPECT_EQ(std::set<std::string>(matched.begin(), matched.end()), expected);
  EXPECT_EQ(stats.at("visual_matched_count"), styles_of(world.folder, {"resized"}).size());
  std::map<std::string, std::string> reasons;
  for (const Json& reason : stats.at("unmatched_reasons")) reasons[reason.at("spu")] = reason.at("reason");
  for (const std::string& spu : styles_of(world.folder, {"decoy", "absent"})) {
    EXPECT_EQ(reasons[spu], "款式图已检查，但本地目录没有同一张图") << spu;
  }
  for (const std::string& spu : styles_of(world.folder, {"none"})) EXPECT_EQ(reasons[spu], "钉钉款式图没有可下载 URL");

  // Signed links: good until they expire; a changed signature, file or expiry never.
  const auto real_now = ks::clock_now();
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(real_now.time_since_epoch()).count();
  const std::string link = coordinator.signed_link("KM24101.jpg", now + 60);
  const auto status_of = [](const std::string& url) {
    ks::HttpRequest request;
    request.url = url;
    request.timeout_seconds = 10;
    request.follow_redirects = true;
    return ks::http_fetch(request).status;
  };
  EXPECT_EQ(status_of(link), 200);
  std::string other_file = link;
  other_file.replace(other_file.find("KM24101"), 7, "KM24102");
  std::string later = link;
  later.replace(later.find(std::to_string(now + 60)), std::to_string(now + 60).size(), std::to_string(now + 6000));
  for (const std::string& bad : {coordinator.signed_link("KM24101.jpg", now - 1), other_file, later}) {
    EXPECT_EQ(status_of(bad), 403) << bad;
  }
  ks::set_test_clock([real_now] { return real_now + std::chrono::minutes(2); });
  EXPECT_EQ(status_of(link), 403);
  ks::set_test_clock({});

  // A write through the world's `dws` reaches the table file, reads back, and the coordinator no
  // longer counts the style as unfinished.
  SearchPathFirst search_path(world.folder / "bin");
  ks::DwsAitableGateway gateway(settings.razuz_python_app, settings.razuz_config);
  gateway.update_record("recKM24101", Json{{PATH_COLUMN, "output\\1-KM24101\\送审图"}});
  EXPECT_EQ(gateway.read_record("recKM24101").at(PATH_COLUMN), "output\\1-KM24101\\送审图");
  EXPECT_EQ(ks::read_json_file(world.folder / "table.json")["records"]["recKM24101"][PATH_COLUMN],
            "output\\1-KM24101\\送审图");
  EXPECT_EQ(reader
                .read_unfinished(settings.spu_field, settings.style_image_field, settings.category_field,
                                 settings.writeback_path_field_candidates)
                .at("rows")
                .size(),
            39u);
}

// A foreign folder is refused and left as it was; an empty one is used.
TEST_F(DemoWorldTest, RefusesAFolderWithOtherFilesAndLeavesItUntouched) {
  write("notes/plan.txt", "mine");
  const auto before = names_in(dir() / "notes");
  const ProcessResult refused = run_program({"--demo", (dir() / "notes").string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("不是演示文件夹"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(names_in(dir() / "notes"), before);
  EXPECT_EQ(read_text(dir() / "notes" / "plan.txt"), "mine");
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"notes"});
  EXPECT_THROW(make_world(dir() / "notes" / "plan.txt"), ks::DemoFolderRefused);

  fs::create_directories(dir() / "empty");
  EXPECT_TRUE(make_world(dir() / "empty").created);
  EXPECT_TRUE(ks::is_demo_world(dir() / "empty"));
}

// A read-only folder is refused before anything is built: no hidden building folder stays
// beside it, and the reason is the program's own. The superuser writes past permission bits, so
// as root the folder is a read-only mount (where the move into place used to fail after the
// whole world was built).
TEST_F(DemoWorldTest, ReadOnlyFolderIsRefusedAndNothingIsLeftBeside) {
  const fs::path folder = dir() / "ro";
  fs::create_directories(folder);
  struct Unmount {
    fs::path folder;
    ~Unmount() {
      if (!folder.empty()) run_process({"umount", folder.string()});
    }
  } unmount;
  if (::geteuid() == 0) {
    if (run_process({"mount", "-t", "tmpfs", "-o", "ro,size=64k", "tmpfs", folder.string()}).status != 0) {
      GTEST_SKIP() << "no read-only folder for the superuser without a mount";
    }
    unmount.folder = folder;
  } else {
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  }
  try {
    make_world(folder);
    ADD_FAILURE() << "built";
  } catch (const ks::DemoFolderRefused& error) {
    EXPECT_NE(std::string(error.what()).find(folder.string() + " 是只读的或无权写入"), std::string::npos)
        << error.what();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "raw error: " << error.what();
  }
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"ro"});
  EXPECT_TRUE(fs::is_empty(folder));
  if (::geteuid() != 0) fs::permissions(folder, fs::perms::owner_all);
}

// A creation killed half-way leaves only a hidden sibling, which the next run removes before it
// builds the world; a second run reuses the world as the operator left it; a reset makes it new.
TEST_F(DemoWorldTest, RebuildsAHalfCreatedWorldReusesACompleteOneAndResets) {
  write(".demo.demo-building-1a2b3c4d/photos/DSC01000.JPG", "half a photo");
  write(".demo.demo-building-1a2b3c4d/config.ini", "[paths]\n");
  const ks::DemoWorld first = make_world(dir() / "demo");
  EXPECT_TRUE(first.created);
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"demo"});
  EXPECT_TRUE(fs::exists(first.folder / "photos" / "2024春夏" / "DSC01000.JPG"));
  EXPECT_TRUE(fs::exists(first.folder / "audit" / "local-index-binding.json"));

  write("demo/output/1-KM24101/送审图/front.jpg", "the operator's work");
  EXPECT_FALSE(make_world(dir() / "demo").created);
  EXPECT_EQ(read_text(dir() / "demo" / "output" / "1-KM24101" / "送审图" / "front.jpg"), "the operator's work");

  EXPECT_TRUE(make_world(dir() / "demo", /*reset=*/true).created);
  EXPECT_FALSE(fs::exists(dir() / "demo" / "output" / "1-KM24101"));
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"demo"});
}

// `--demo` as a process, driven like the page drives it.
class DemoRoadTest : public TempDirTest {
 protected:
  Json call(const RunningProgram& demo, const std::string& operation, const Json& args = Json::array()) {
    const ks::HttpResponse reply = demo.post(operation, args.dump());
    EXPECT_EQ(reply.status, 200) << operation << ": " << reply.body;
    return reply.status == 200 ? Json::parse(reply.body) : Json::object();
  }
  // Waits for the running operation to end; the state afterwards.
  Json settle(const RunningProgram& demo) {
    for (int i = 0; i < 1200; ++i) {
      Json state = call(demo, "get_state");
      if (!state.value("busy", false)) return state;
      ks::pause_for(0.1);
    }
    ADD_FAILURE() << "operation did not end";
    return call(demo, "get_state");
  }
};

TEST_F(DemoRoadTest, WalksTheWholeRoadOverHttp) {
  const fs::path folder = dir() / "demo";
  RunningProgram demo("--demo", {folder.string(), "--serve"},
                      {{"KELMAR_DEMO_PHOTO_WIDTH", std::to_string(test_photo_width())}});
  ASSERT_GT(demo.port(), 0) << demo.line();
  EXPECT_EQ(demo.line(), "http://127.0.0.1:" + std::to_string(demo.port()) + "/?token=" + demo.token());

  Json state = call(demo, "get_state");
  EXPECT_EQ(state["local_index_binding"]["bound"], true) << state["local_index_binding"];
  EXPECT_EQ(state["paths"]["photo_root"], "photos");

  // Read the catalog: the coordinator's unfinished rows, signed style image links.
  call(demo, "refresh_catalog");
  state = settle(demo);
  EXPECT_EQ(state["error"], "") << state["message"];
  EXPECT_EQ(state["items"].size(), 40u) << state["message"];

  // Match: most by digest, the recompressed ones by the same-picture test, decoys left with reasons.
  call(demo, "match_catalog");
  state = settle(demo);
  const std::set<std::string> expected = styles_of(folder, {"same", "resized"});
  EXPECT_EQ(state["auto_matched_spus"].get<std::set<std::string>>(), expected);
  EXPECT_EQ(state["match_stats"]["visual_matched_count"], styles_of(folder, {"resized"}).size());
  EXPECT_EQ(state["match_stats"]["unmatched_reasons"].size(), 40u - expected.size());

  // The workflow: numbered review folders; one style has no back photo.
  call(demo, "start_selected_workflow");
  state = settle(demo);
  EXPECT_EQ(state["error"], "") << state["message"];
  EXPECT_EQ(state["tasks"].size(), expected.size());
  EXPECT_EQ(state["validation_ready"], false);
  const std::string gap = ks::read_json_file(folder / "styles.json").at("missing_back");
  std::vector<std::string> not_ready;
  for (const Json& task : state["tasks"]) {
    if (!task["validation"].value("ready", false)) not_ready.push_back(task.value("spu", ""));
  }
  EXPECT_EQ(not_ready, std::vector<std::string>{gap});
  call(demo, "approve_missing_review");

  // The workbook, then the table: written through `dws`, read back.
  call(demo, "write_local_index");
  state = settle(demo);
  EXPECT_EQ(state["local_writeback"]["completed"], true) << state["local_writeback"];
  call(demo, "set_writeback_armed", Json::array({true}));
  call(demo, "prepare_writeback_manifest");
  state = settle(demo);
  ASSERT_EQ(state["writeback"]["prepared"], true) << state["message"];
  call(demo, "commit_writeback_manifest", Json::array({state["writeback"]["confirmation"], true}));
  state = settle(demo);
  EXPECT_EQ(state["writeback"]["completed"], true) << state["message"];
  const Json table = ks::read_json_file(folder / "table.json");
  for (const std::string& spu : expected) {
    const std::string written = table["records"]["rec" + spu].value(PATH_COLUMN, "");
    EXPECT_NE(written.find(spu), std::string::npos) << spu << ": " << written;
  }

  // Undo the run: the review folders go, the photos stay.
  call(demo, "preview_undo_current");
  state = settle(demo);
  EXPECT_EQ(state["undo"]["previewed"], true) << state["message"];
  call(demo, "undo_current", Json::array({"撤销本次任务", true}));
  state = settle(demo);
  EXPECT_EQ(state["undo"]["completed"], true) << state["message"];
  for (const Json& task : state["tasks"]) {
    EXPECT_FALSE(fs::exists(ks::path_from_text(task.value("review_dir", "")))) << task;
  }
  EXPECT_TRUE(fs::exists(folder / "photos" / "2024春夏" / "DSC01000.JPG"));
  EXPECT_EQ(demo.stop().first, 0);
}

}  // namespace
}  // namespace kelmar_test
