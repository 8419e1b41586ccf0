// The state answer the page reads, pinned byte for byte against answers recorded along the road:
// the record's shape (keys, their order, their values) is the page's contract. Only what differs
// between runs is blanked: the test folder, the checkout's folder, the servers' ports, clock times, digests and ids.
// KELMAR_RECORD_STATE=1 writes the recorded answers anew (look at the difference before committing).
#include <cstdlib>
#include <regex>

#include "bridge/road_fixture.hpp"
#include "kelmar_sorter/support/files.hpp"

namespace kelmar_test {
namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string steady_answer(std::string text, const fs::path& dir) {
  text = replace_all(text, dir.string(), "{dir}");
  // The checkout's own fakes are named by where the checkout is.
  text = replace_all(text, tests_dir(), "{tests}");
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
  desktop_->window_answers.push_back({(photos() / "dayA/IMG_0102.jpg").string()});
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

}  // namespace
}  // namespace kelmar_test
