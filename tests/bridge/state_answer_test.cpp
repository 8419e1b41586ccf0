// The state answer the page reads, pinned byte for byte against answers recorded along the road:
// the record's shape (keys, their order, their values) is the page's contract. Only what differs
// between runs is blanked: the test folder, the checkout's folder, the servers' ports, clock times, digests and ids.
// KELMAR_RECORD_STATE=1 writes the recorded answers anew (look at the difference before committing).
#include <cstdlib>
#include <regex>
#include <set>

#include "bridge/road_fixture.hpp"
#include "kelmar_sorter/support/files.hpp"

namespace kelmar_test {
namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A path's text as a JSON string of the state holds it, without the quotes.
std::string json_escaped(const fs::path& path) {
  std::string quoted;
  kelmar_sorter::append_json_string(quoted, kelmar_sorter::path_text(path));
  return quoted.substr(1, quoted.size() - 2);
}

std::string steady_answer(std::string text, const fs::path& dir) {
  // The test folder; the checkout's own fakes are named by where the checkout is; the fake tools
  // built into the build folder keep the name the recorded answers give them. Each as given and
  // made absolute (on Windows "/work/..." is "Z:\work\...").
  for (const auto& [path, placeholder] :
       std::vector<std::pair<fs::path, std::string>>{{dir, "{dir}"},
                                                     {kelmar_sorter::path_from_text(fakes_dir()), "{tests}/fakes"},
                                                     {kelmar_sorter::path_from_text(tests_dir()), "{tests}"}}) {
    text = replace_all(text, json_escaped(kelmar_sorter::resolve_path(path)), placeholder);
    text = replace_all(text, json_escaped(path), placeholder);
  }
  // One answer for both hosts: the paths below those folders with "/" between their names, and
  // the fake tools without Windows' program extension.
  static const std::regex below_placeholder(R"re(\{(dir|tests)\}[^"]*)re");
  std::string steady;
  auto from = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), below_placeholder), end; it != end; ++it) {
    steady.append(from, (*it)[0].first);
    std::string path = replace_all(it->str(), "\\\\", "/");
    if (path.starts_with("{tests}/fakes/") && path.ends_with(".exe")) path.resize(path.size() - 4);
    steady += path;
    from = (*it)[0].second;
  }
  steady.append(from, text.cend());
  text = std::move(steady);
  static const std::vector<std::pair<std::regex, std::string>> volatile_values{
      {std::regex(R"re("(time|created_at|expires_at)":"[^"]*")re"), R"re("$1":"-")re"},
      {std::regex(R"re([0-9a-f]{64})re"), "{sha256}"},
      {std::regex(R"re(WRITE DINGTALK ([0-9]+) [0-9a-f]{12})re"), "WRITE DINGTALK $1 {digest}"},
      {std::regex(R"re([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})re"), "{uuid}"},
      {std::regex(R"re(127\.0\.0\.1:[0-9]+)re"), "{server}"},
      {std::regex(R"re(Expires=[0-9]+)re"), "Expires=-"},
      {std::regex(R"re(-[0-9a-f]{10}\.jpg)re"), "-{link}.jpg"},  // downloads are named after their link
  };
  for (const auto& [pattern, replacement] : volatile_values) text = std::regex_replace(text, pattern, replacement);
  return text;
}

TEST_F(RoadTest, StateAnswersAlongTheRoadAreTheRecordedOnes) {
  // One answer per line, each after a step that changes a different part of the record.
  std::string answers;
  const auto record = [&](const std::string& step) {
    answers += step + "\t" + steady_answer(bridge().get_state_text(), dir()) + "\n";
  };
  through_workflow();
  record("workflow");
  desktop_->window_answers.push_back({path_text(photos() / "dayA/IMG_0102.jpg")});
  call("add_review_files", Json::array({"C3"}));
  call("approve_missing_review");
  const Json writeback = run("prepare_writeback_manifest")["writeback"];
  record("prepared");
  call("set_writeback_armed", Json::array({true}));
  run("commit_writeback_manifest", Json::array({writeback["confirmation"], true}));
  record("committed");
  run("preview_undo_current");
  record("undo previewed");
  const fs::path recorded = fs::path(tests_dir()) / "bridge/data/state-answers.txt";
  if (std::getenv("KELMAR_RECORD_STATE")) kelmar_sorter::write_file_bytes(recorded, answers);
  EXPECT_EQ(answers, kelmar_sorter::read_file_bytes(recorded));
}

// A poller that sends the state version it holds and merges what it is sent, as the page does. Its
// copy must always equal the whole state written anew (no key copied from an earlier answer).
struct VersionedPoller {
  explicit VersionedPoller(kelmar_sorter::KelmarSorterBridge& polled) : bridge(polled) {}
  kelmar_sorter::KelmarSorterBridge& bridge;
  Json copy = Json::object();
  Json held = 0;
  std::set<std::string> sent;  // the keys the last answer carried; empty when it was "unchanged"

  void poll() {
    const Json answer = Json::parse(bridge.call("get_state", Json::array({held}).dump()));
    sent.clear();
    if (answer.value("unchanged", false)) {
      EXPECT_EQ(answer, (Json{{"ok", true}, {"unchanged", true}, {"version", held}}));
      return;
    }
    ASSERT_TRUE(answer.contains("state_version")) << answer.dump().substr(0, 200);
    EXPECT_GT(answer["state_version"].get<unsigned long long>(), held.get<unsigned long long>());
    held = answer["state_version"];
    if (!answer.value("partial", false)) copy = Json::object();
    for (const auto& [key, value] : answer.items()) {
      if (key == "partial" || key == "state_version") continue;
      copy[key] = value;
      sent.insert(key);
    }
  }
};

TEST_F(RoadTest, PollsByVersionSendOnlyWhatChangedAndAddUpToTheWholeState) {
  make_bridge(false, write_config("[writeback]\nallowed_fields = 平铺图路径\n"));
  VersionedPoller poller(bridge());
  const auto step = [&](const std::string& name) {
    SCOPED_TRACE(name);
    poller.poll();
    EXPECT_EQ(poller.copy, kelmar_sorter::BridgeInternals::fresh_state(bridge()));
    poller.poll();  // nothing happened since
    EXPECT_TRUE(poller.sent.empty()) << Json(poller.sent).dump();
  };
  step("start");
  run("refresh_catalog");
  step("catalog read");
  EXPECT_TRUE(call("save_paths",
                   Json::array({Json{{"photo_root", path_text(photos())}, {"logo_root", path_text(logos())}}}))["ok"]);
  step("folders saved");
  run("match_catalog");
  step("matched");
  run("start_selected_workflow");
  step("workflow");
  desktop_->window_answers.push_back({path_text(photos() / "dayA/IMG_0102.jpg")});
  call("add_review_files", Json::array({"C3"}));
  call("approve_missing_review");
  const Json writeback = run("prepare_writeback_manifest")["writeback"];
  step("prepared");
  call("set_writeback_armed", Json::array({true}));
  run("commit_writeback_manifest", Json::array({writeback["confirmation"], true}));
  step("committed");
  run("preview_undo_current");
  step("undo previewed");

  // A progress tick sends the progress and the message, never the rows, matches or tasks.
  bridge()._set_progress("organize", "复制", 2, 3, "B2");
  poller.poll();
  EXPECT_EQ(poller.sent, (std::set<std::string>{"operation", "message", "progress"}));
  EXPECT_EQ(poller.copy, kelmar_sorter::BridgeInternals::fresh_state(bridge()));
  // Ticking a style changes its row: the rows are sent again, with the new flag.
  call("set_selected", Json::array({"A1", false}));
  poller.poll();
  EXPECT_TRUE(poller.sent.count("items"));
  EXPECT_EQ(poller.copy, kelmar_sorter::BridgeInternals::fresh_state(bridge()));
}

TEST_F(BridgeTest, VersionsTheBridgeNeverGaveGetTheWholeRecord) {
  auto& b = make_bridge();
  const Json plain = Json::parse(b.call("get_state", ""));
  EXPECT_FALSE(plain.contains("state_version"));  // callers that pass nothing see what they always saw
  const Json first = Json::parse(b.call("get_state", "[0]"));
  const auto current = first["state_version"].get<unsigned long long>();
  Json without = first;
  without.erase("state_version");
  EXPECT_EQ(without, plain);
  for (const std::string& unknown :
       std::vector<std::string>{"[1]", "[-5]", "[" + std::to_string(current + 1000) + "]"}) {
    SCOPED_TRACE(unknown);
    const Json answer = Json::parse(b.call("get_state", unknown));
    EXPECT_FALSE(answer.contains("partial"));
    EXPECT_EQ(answer["state_version"], current);
    EXPECT_EQ(answer["version"], plain["version"]);  // the program's version, as always
  }
  EXPECT_TRUE(Json::parse(b.call("get_state", Json::array({current}).dump())).value("unchanged", false));
  // A bridge made later (a restart) never takes an earlier bridge's version for one of its own.
  auto& restarted = make_bridge();
  const Json after = Json::parse(restarted.call("get_state", Json::array({current}).dump()));
  EXPECT_FALSE(after.contains("unchanged") || after.contains("partial"));
  EXPECT_GT(after["state_version"].get<unsigned long long>(), current);
}

}  // namespace
}  // namespace kelmar_test
