// The operator's whole desktop road through the bridge's text entry, on real files and peers:
// refresh → match → workflow → a missing back added by hand → validate → approve → workbook →
// prepare → confirm → commit → read back, then undo with a hand-edited copy.
#include "bridge/road_fixture.hpp"
#include "file_ops/photo_fixture.hpp"
#include "index_workbook/workbook_fixtures.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"

namespace kelmar_test {
namespace {

using Names = std::vector<std::string>;

std::string file_hash(const fs::path& path) {
  return kelmar_sorter::sha256_hex(kelmar_sorter::read_file_bytes(path));
}

TEST_F(RoadTest, WholeRoadThenUndo) {
  Json s = refresh_and_match();
  EXPECT_EQ(s["auto_matched_spus"], Json::array({"A1", "B2", "C3"}));
  EXPECT_EQ(s["message"], "本地图片 SHA/视觉确认完成：3 个款号；缓存命中 0 款，已检查款式图 3 张");
  EXPECT_EQ(s["match_diagnostics"], path_text(audit() / "match-diagnostics-latest.json"));
  const Json diagnostics = kelmar_sorter::read_json_file(audit() / "match-diagnostics-latest.json");
  Names keys;
  for (const auto& [key, value] : diagnostics.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (Names{"created_at", "photo_root", "style_download_root", "matched_count", "stats", "unmatched_reasons"}));
  for (const auto& detail : s["auto_match_details"]) {
    // The style image beside the matched photo: the downloaded file, the same picture.
    const std::string style_image = detail["style_image_path"];
    ASSERT_FALSE(style_image.empty()) << detail.dump();
    EXPECT_EQ(kelmar_sorter::read_file_bytes(style_image), style_bytes_[detail["spu"]]);
    EXPECT_EQ(detail["proof"], Json({{"method", "sha256"}}));  // and how it was proved: the same bytes
  }
  EXPECT_EQ(s["unmatched_summary"]["unused_source"]["count"], 3);  // dayD and the two backs

  s = run("start_selected_workflow");
  EXPECT_EQ(s["message"], "整理完成：2/3 个款号素材齐全；请到第 5 步写回本地表格或钉钉");
  EXPECT_TRUE(s["plan_ready"]);
  EXPECT_FALSE(s["validation_ready"]);
  ASSERT_EQ(s["tasks"].size(), 3u);
  EXPECT_EQ(s["tasks"][0]["review_dir"], path_text(review_dir("2-A1")));  // under the workbook's root
  EXPECT_EQ(names_in(review_dir("2-A1")),
            (Names{"IMG_0101-p.jpg", "IMG_0101.jpg", "IMG_0102.jpg", "TRVO0003-15mm35mm.png"}));
  EXPECT_EQ(names_in(review_dir("4-C3")), (Names{"IMG_0301-p.jpg", "IMG_0301.jpg", "TRVO0003-15mm35mm.png"}));
  EXPECT_EQ(s["undo"]["available"], true);
  EXPECT_EQ(s["undo"]["eligible_count"], 11);
  EXPECT_EQ(s["unmatched_summary"]["missing_review"]["count"], 1);
  EXPECT_TRUE(fs::exists(audit() / "plan-latest.json"));

  // The missing back, added by hand through the window's chooser.
  const fs::path extra = write_photo(dir() / "extra/IMG_0302.jpg", 77, 48, 64);
  desktop_->window_answers.push_back({path_text(extra)});
  const Json added = call("add_review_files", Json::array({" c3"}));
  EXPECT_EQ(added["message"], "C3 已补入 1 个文件");
  EXPECT_EQ(added["validation"]["ready"], true);
  EXPECT_TRUE(desktop_->requests.back().multiple);
  EXPECT_EQ(state()["validation_ready"], true);

  Json answer = call("validate_current");
  EXPECT_EQ(answer["message"], "送审图校验完成：3/3 合格");
  EXPECT_EQ(answer["ready"], true);
  answer = call("approve_missing_review");
  EXPECT_EQ(answer["message"], "送审图齐全，已确认可以继续回写");
  EXPECT_EQ(log_messages().back(), "送审图齐全，已确认可以继续回写");

  s = run("write_local_index");
  EXPECT_EQ(s["message"], "本地表格已直接写回原表：3 行");
  EXPECT_EQ(s["local_writeback"]["saved"], true);
  EXPECT_TRUE(s["index_synced"]);
  const Json cells = read_workbook(workbook())["Sheet1"]["cells"];
  EXPECT_EQ(cells["B3"][1], "A1");
  EXPECT_EQ(cells["B5"][1], "C3");
  EXPECT_EQ(cells["A4"][1], "3");

  s = run("prepare_writeback_manifest");
  EXPECT_EQ(s["message"], "钉钉写回清单已生成；尚未写入");
  const Json writeback = s["writeback"];
  EXPECT_EQ(writeback["count"], 3);
  EXPECT_EQ(writeback["preview_rows"][0], Json({{"record_id", "recA1"},
                                                {"spu", "A1"},
                                                {"field", "平铺图路径"},
                                                {"current", ""},
                                                {"target", path_text(review_dir("2-A1"))},
                                                {"will_overwrite", false},
                                                {"already_same", false}}));
  EXPECT_EQ(table()["records"]["recA1"].value("平铺图路径", Json("")), "");  // nothing written yet
  EXPECT_EQ(call("set_writeback_armed", Json::array({true}))["armed"], true);
  s = run("commit_writeback_manifest", Json::array({writeback["confirmation"], true}));
  EXPECT_EQ(s["message"], "钉钉写回完成：3 条");
  EXPECT_EQ(s["writeback"]["completed"], true);
  EXPECT_EQ(s["writeback"]["prepared"], false);
  EXPECT_EQ(s["writeback"]["armed"], true);  // a commit leaves the operator's switch alone
  EXPECT_EQ(s["writeback"]["result"]["failed_count"], 0);
  for (const auto& [record, folder] :
       std::map<std::string, std::string>{{"recA1", "2-A1"}, {"recB2", "3-B2"}, {"recC3", "4-C3"}}) {
    EXPECT_EQ(table()["records"][record]["平铺图路径"], path_text(review_dir(folder)));
  }

  // Undo removes only unchanged copies: the hand-added back and a hand-edited copy stay.
  kelmar_sorter::write_file_bytes(review_dir("2-A1") / "IMG_0102.jpg", "edited by hand");
  const std::string book = file_hash(workbook());
  const Json records = table()["records"];
  EXPECT_EQ(call("undo_current", Json::array({"撤销本次任务", true}))["message"], "请先预览撤销范围");
  s = run("preview_undo_current");
  EXPECT_EQ(
      s["message"],
      "撤销预览完成：将删除 12 个本次复制文件；人工新增或修改的文件不会删除");  // 10 files, 3-B2 and its review folder
  EXPECT_EQ(names_in(review_dir("3-B2")).size(), 4u);                           // a preview changes nothing
  s = run("undo_current", Json::array({"  撤销本次任务 ", true}));
  EXPECT_EQ(s["undo"]["completed"], true);
  EXPECT_EQ(s["undo"]["available"], false);
  EXPECT_EQ(s["message"].get<std::string>().rfind("本次本地整理已撤销：删除 ", 0), 0u) << s["message"];
  EXPECT_NE(s["message"].get<std::string>().find("失败 0 项；本地表格和钉钉数据未回滚"), std::string::npos);
  EXPECT_EQ(names_in(review_dir("2-A1")), (Names{"IMG_0102.jpg"}));
  EXPECT_EQ(kelmar_sorter::read_file_bytes(review_dir("2-A1") / "IMG_0102.jpg"), "edited by hand");
  EXPECT_FALSE(fs::exists(out_root() / "3-B2"));
  EXPECT_EQ(names_in(review_dir("4-C3")), (Names{"IMG_0302.jpg"}));
  EXPECT_EQ(file_hash(workbook()), book);
  EXPECT_EQ(table()["records"], records);
  EXPECT_FALSE(s["validation_ready"]);
  EXPECT_EQ(s["tasks"][1]["validation"]["ready"], false);
  // Photos are never touched.
  for (const auto& style : styles())
    EXPECT_EQ(kelmar_sorter::read_file_bytes(photos() / style.front), style_bytes_[style.spu]);
}

// The last run can be undone after a restart: the record comes back with the cached state, and
// the command line previews and carries out the same undo.
TEST_F(RoadTest, UndoAfterARestartAndFromTheCommandLine) {
  Json s = through_workflow();
  const long long eligible = s["undo"]["eligible_count"];
  ASSERT_GT(eligible, 0);
  make_bridge();
  EXPECT_EQ(state()["undo"]["available"], false);
  s = run("restore_cached_state");
  EXPECT_EQ(s["undo"]["available"], true);
  EXPECT_EQ(s["undo"]["eligible_count"], eligible);
  EXPECT_EQ(s["undo"]["manifest"], path_text(audit() / "undo-current.json"));
  const Json bridge_preview = run("preview_undo_current")["undo"]["preview"]["counts"];

  const std::string config = path_text(write_config());
  const auto preview = run_program({"--cli", "undo", "--config", config});
  ASSERT_EQ(preview.status, 0) << preview.err;
  EXPECT_EQ(Json::parse(preview.out)["counts"], bridge_preview);
  EXPECT_EQ(names_in(review_dir("3-B2")).size(), 4u);
  const auto wrong = run_program({"--cli", "undo", "--config", config, "--confirm", "撤销"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("请输入完整确认语句：撤销本次任务"), std::string::npos) << wrong.err;
  EXPECT_EQ(names_in(review_dir("3-B2")).size(), 4u);
  const auto done = run_program({"--cli", "undo", "--config", config, "--confirm", "撤销本次任务"});
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(Json::parse(done.out)["counts"]["deleted"], bridge_preview["would_delete"]);
  EXPECT_FALSE(fs::exists(out_root() / "3-B2"));
  // Carried out once: the record is not offered again.
  make_bridge();
  EXPECT_EQ(run("restore_cached_state")["undo"]["available"], false);
}

}  // namespace
}  // namespace kelmar_test
