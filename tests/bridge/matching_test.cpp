// Matching results and reasons, the per-row selection and the direct plan and workbook operations.
#include "bridge/road_fixture.hpp"
#include "index_workbook/workbook_fixtures.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"

namespace kelmar_test {
namespace {

using MatchingTest = RoadTest;

TEST_F(MatchingTest, SelectionFeedsThePlanAndTheDirectWorkbookWrite) {
  refresh_and_match();
  // " a 1" reaches row A1: spaces and letter case do not count when a row is looked up.
  EXPECT_EQ(call("set_selected", Json::array({" a 1", false})), Json({{"ok", true}, {"message", "选择已更新"}}));
  Json s = state();
  EXPECT_EQ(s["selected_count"], 3);  // the state reports the matched list, whatever the selection
  EXPECT_EQ(s["items"][0]["selected"], false);
  const Json before = s["items"];
  // Null in place of the list is answered as a success but changes no row.
  EXPECT_EQ(call("select_visible", Json::array({nullptr})), Json({{"ok", true}, {"message", "批量选择已更新"}}));
  EXPECT_EQ(state()["items"], before);
  // "c 3" deselects C3, while the empty and the unknown number are passed over without failing the
  // call. With A1 already off, only B2 is left for the plan.
  EXPECT_EQ(call("select_visible", Json::array({Json::array({"c 3", "", "ZZ"}), false}))["ok"], true);
  EXPECT_EQ(state()["items"][2]["selected"], false);

  Json answer = call("create_plan");
  EXPECT_EQ(answer,
            Json({{"ok", true}, {"message", "归类计划已生成"}, {"plan", path_text(audit() / "plan-latest.json")}}));
  s = state();
  EXPECT_EQ(s["message"], "已生成 1 个文件夹计划");
  ASSERT_EQ(s["tasks"].size(), 1u);
  EXPECT_EQ(s["tasks"][0]["spu"], "B2");
  EXPECT_EQ(s["tasks"][0]["validation"]["ready"], false);  // nothing organized yet

  // The hash taken before the preview shows that it leaves the workbook's bytes unchanged.
  const std::string book = kelmar_sorter::sha256_hex(kelmar_sorter::read_file_bytes(workbook()));
  answer = call("preview_index");
  EXPECT_EQ(answer["message"], "本地台账预览完成");
  EXPECT_EQ(answer["preview"]["apply"], false);
  EXPECT_EQ(kelmar_sorter::sha256_hex(kelmar_sorter::read_file_bytes(workbook())), book);
  // The direct write passes the review gate like every workbook write: the operator accepts the gap.
  EXPECT_EQ(call("apply_index")["message"], "仍有送审图未通过校验，请先人工确认缺图清单");
  call("approve_missing_review");
  // The same call was refused just above; the approval in between is what lets it through. The
  // result names a backup, which must exist on disk.
  answer = call("apply_index");
  EXPECT_EQ(answer["message"], "本地台账已直接写回原表");
  EXPECT_TRUE(fs::exists(path_from_text(answer["result"]["backup"].get<std::string>())));
  EXPECT_TRUE(state()["index_synced"]);
  EXPECT_EQ(read_workbook(workbook())["Sheet1"]["cells"]["B3"][1], "B2");
}

TEST_F(MatchingTest, UnmatchedReasonsLogTheFirstTwenty) {
  // The 25 rows N100 to N124 join the coordinator's usual ones, so the three normal matches must
  // survive next to the failures.
  Json rows = coordinator_rows_;
  for (int i = 0; i < 25; ++i) {
    const std::string spu = "N" + std::to_string(100 + i);
    rows.push_back(
        Json{{"recordId", "rec" + spu},
             {"款号", spu},
             {"品类", "卫衣"},
             {"款式图",
              Json::array({Json{{"filename", spu + ".jpg"},
                                {"url", style_server_->base_url() + "/img/" + spu + ".jpg?Expires=9999999999"}}})}});
  }
  answer_rows(rows);
  const Json s = refresh_and_match();
  EXPECT_EQ(s["auto_match_count"], 3);
  EXPECT_EQ(s["message"],
            "本地图片 SHA/视觉确认完成：3 个款号；缓存命中 0 款，已检查款式图 3 张，款式图下载失败 25 个");
  // All 25 are counted here, though the log line below names fewer.
  EXPECT_EQ(s["unmatched_summary"]["unmatched_dingtalk"]["count"], 25);
  const Json& last = s["logs"].back();
  EXPECT_EQ(last["level"], "warning");
  const std::string line = last["message"];
  ASSERT_EQ(line.rfind("二阶段未匹配样例：", 0), 0u);
  // Entries are separated by "；", so the count starts at one and 19 separators make 20 entries.
  // Searching on from `at + 1` lands inside the three-byte character, where no new match can
  // begin.
  std::size_t entries = 1;
  for (auto at = line.find("；"); at != std::string::npos; at = line.find("；", at + 1)) ++entries;
  EXPECT_EQ(entries, 20u) << line;
}

}  // namespace
}  // namespace kelmar_test
