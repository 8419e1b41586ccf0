// Every refusal of the matching, workflow and writeback operations, stage by stage: the text, and
// that the state record, the cache folder's files, the output folders, the workbook and the table
// are exactly as before.
#include "bridge/road_fixture.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_test {
namespace {

// One refused call: the operation, its argument array and the full text expected, not a prefix.
struct Refusal {
  std::string name;
  Json args;
  std::string message;
};

class RefusalTest : public RoadTest {
 protected:
  // Validation behind the review gate reports its progress like every validation does; those
  // three status keys are the only ones a gate refusal may touch.
  void expect_refusals(const std::vector<Refusal>& cases, bool validates = false) {
    for (const auto& c : cases) {
      // Taken anew for each case, so steps between two lists, such as arming the switch, do not
      // count as changes.
      Json before = fingerprint();
      const Json answer = call(c.name, c.args);
      // Compares the whole answer: a refusal that also carried a started key would fail here.
      EXPECT_EQ(answer, Json({{"ok", false}, {"message", c.message}})) << c.name << " " << c.args.dump();
      EXPECT_FALSE(bridge().operation_running()) << c.name;
      Json after = fingerprint();
      if (validates) {
        for (const char* key : {"operation", "progress", "message"}) {
          // Removed from both sides; taking them from one alone would make the fingerprints
          // differ.
          before["state"].erase(key);
          after["state"].erase(key);
        }
      }
      EXPECT_EQ(after, before) << c.name;
    }
  }
  // Gives an array whatever the list holds. Json's own braces would not: empty braces make null,
  // and a list of pairs that start with a text becomes an object.
  static Json args(std::initializer_list<Json> list) {
    Json out = Json::array();
    for (const auto& item : list) out.push_back(item);
    return out;
  }
};

TEST_F(RefusalTest, BeforeAnyCatalog) {
  make_bridge(false, write_config("[writeback]\nallowed_fields = 平铺图路径\n"));
  // The commit cases show the order of the gates: with false the missing tick is reported, with
  // true the switch that is still off. Once the switch is on, the same call gets as far as the
  // missing manifest.
  expect_refusals({
      {"match_catalog", args({}), "没有可用的钉钉快照；首次使用或钉钉有更新时才需要点击“读取最新数据”"},
      {"set_selected", args({"A1"}), "该款号不存在或缺少记录编号"},
      {"create_plan", args({}), "请先选择至少一个款号"},
      {"preview_index", args({}), "请先生成归类计划"},
      {"apply_index", args({}), "请先生成归类计划"},
      {"write_local_index", args({}), "请先完成第 3 步，生成整理计划"},
      {"start_selected_workflow", args({}), "请先读取钉钉商品表"},
      {"organize", args({}), "请先生成归类计划"},
      {"validate_current", args({}), "请先生成归类计划"},
      {"approve_missing_review", args({}), "请先生成归类计划"},
      {"add_review_files", args({"A1"}), "请先生成归类计划"},
      {"preview_undo_current", args({}), "本次任务没有可撤销的软件复制文件"},
      {"undo_current", args({"撤销本次任务", true}), "本次任务没有可撤销内容"},
      {"open_path", args({path_text(dir() / "nowhere")}), "路径不存在：" + path_text(dir() / "nowhere")},
      {"prepare_writeback_manifest", args({}), "请先生成归类计划"},
      {"write_dingtalk_paths", args({}), "请先生成归类计划"},
      {"one_click_writeback", args({}), "请先完成第 3 步，生成整理计划"},
      {"commit_writeback_manifest", args({"x", false}), "必须勾选“我已核对写入范围”"},
      {"commit_writeback_manifest", args({"x", true}), "未勾选“本次启用真实写入钉钉”，拒绝写入"},
      {"commit_prepared_writeback", args({}), "请先生成钉钉回写清单"},
  });
  call("set_writeback_armed", args({true}));
  expect_refusals({{"commit_writeback_manifest", args({"x", true}), "请先生成新的写回清单"}});
}

// Every step below clears one obstacle so that the next refusal comes to light: catalog read,
// photo folder set, workbook moved away, a style selected.
TEST_F(RefusalTest, CatalogWithoutFolderMatchOrWorkbook) {
  make_bridge(false, write_config("[writeback]\nallowed_fields = 平铺图路径\n"));
  run("refresh_catalog");
  expect_refusals({
      {"match_catalog", args({}), "请先选择有效的商品图片目录，再开始匹配"},
      {"start_selected_workflow", args({}), "第一步还没完成：请选择有效的商品图片目录"},
      {"set_selected", args({"ZZ9"}), "该款号不存在或缺少记录编号"},
  });
  call("save_paths", args({Json{{"photo_root", path_text(photos())}}}));
  expect_refusals({{"start_selected_workflow", args({}), "请先点击“匹配本地图片”，匹配成功后再开始整理"}});
  fs::rename(workbook(), dir() / "moved.xlsx");
  // The expected text is taken from the binding itself, so this test checks that the operations
  // pass it on and not how it is worded.
  const std::string unbound = bridge()._binding_state()["message"];
  ASSERT_FALSE(unbound.empty());
  expect_refusals({{"start_selected_workflow", args({}), "第三步已阻止：" + unbound}});
  // "a 1" is accepted as A1, where ZZ9 was refused. With a style selected, create_plan gets past
  // its own selection check and stops at the workbook.
  call("set_selected", args({"a 1"}));
  expect_refusals({{"create_plan", args({}), unbound}});
  // An empty photo folder: the fresh scan is stored, nothing else changes.
  fs::create_directories(dir() / "empty");
  call("save_paths", args({Json{{"photo_root", path_text(dir() / "empty")}}}));
  const std::string scan_message = state()["local_scan"]["message"];
  // match_catalog passes on the scan's message when there is one and has a general text only for
  // an empty message.
  expect_refusals({{"match_catalog", args({}), scan_message.empty() ? "本地素材还没有可匹配图片" : scan_message}});
}

TEST_F(RefusalTest, AfterTheWorkflowWithAnIncompleteFolder) {
  // C3 has no back photo, so its review folder fails validation and the review gate stays shut for
  // all four writeback calls.
  through_workflow();
  expect_refusals({{"write_local_index", args({}), "仍有送审图未通过校验，请先人工确认缺图清单"},
                   {"prepare_writeback_manifest", args({}), "仍有送审图未通过校验，请先人工确认缺图清单"},
                   {"write_dingtalk_paths", args({}), "仍有送审图未通过校验，请先人工确认缺图清单"},
                   {"one_click_writeback", args({}), "仍有送审图未通过校验，请先人工确认缺图清单"}},
                  true);
  // Phrase and tick are both right here, so what is missing can only be the preview.
  expect_refusals({
      {"undo_current", args({"撤销本次任务", true}), "请先预览撤销范围"},
      {"add_review_files", args({"ZZ9"}), "未找到该款号的计划"},
  });
  desktop_->window = false;
  expect_refusals({{"add_review_files", args({"C3"}), "窗口尚未准备好"}});
  desktop_->window = true;
  // A cancelled chooser copies and validates nothing.
  const Json before = fingerprint();
  EXPECT_EQ(call("add_review_files", args({"C3"})),
            Json({{"ok", true}, {"message", "已取消选择"}, {"cancelled", true}}));
  EXPECT_EQ(fingerprint(), before);

  // The preview opens the way to the later checks: the tick first, then the phrase, where even an
  // added full stop is refused.
  run("preview_undo_current");
  expect_refusals({
      {"undo_current", args({"撤销本次任务", false}), "请勾选“我已核对撤销范围”"},
      {"undo_current", args({"撤销", true}), "请输入完整确认语句：撤销本次任务"},
      {"undo_current", args({"撤销本次任务。", true}), "请输入完整确认语句：撤销本次任务"},
  });

  // Approval opens the gate that refused this same prepare call above, although C3 is still
  // incomplete.
  call("approve_missing_review");
  const Json prepared = run("prepare_writeback_manifest")["writeback"];
  ASSERT_TRUE(prepared["prepared"]);
  const std::string confirmation = prepared["confirmation"];
  expect_refusals(
      {{"commit_writeback_manifest", args({confirmation, true}), "未勾选“本次启用真实写入钉钉”，拒绝写入"}});
  call("set_writeback_armed", args({true}));
  // This phrase must match to the letter: a trailing space is refused, while undo_current trims
  // its own. Leaving out the second argument counts as an unticked box.
  expect_refusals({
      {"commit_writeback_manifest", args({confirmation + " ", true}), "确认语句不完全一致"},
      {"commit_writeback_manifest", args({kelmar_sorter::to_lower(confirmation), true}), "确认语句不完全一致"},
      {"commit_writeback_manifest", args({confirmation}), "必须勾选“我已核对写入范围”"},
  });
  run("commit_prepared_writeback");
  // A commit uses up the manifest, so neither way of committing can repeat it. The second text
  // also shows that the switch is still on, as otherwise the switch would be named.
  expect_refusals({{"commit_prepared_writeback", args({}), "请先生成钉钉回写清单"},
                   {"commit_writeback_manifest", args({confirmation, true}), "请先生成新的写回清单"}});
}

}  // namespace
}  // namespace kelmar_test
