// The plan's one home for changes, the prepared manifest's end, and the gate in front of every
// write of the table or the workbook.
#include "kelmar_sorter/operations/domain.hpp"
#include "kelmar_sorter/operations/operations.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/webui/bridge/bridge.hpp"
#include "kelmar_sorter/webui/bridge/responses.hpp"

namespace kelmar_sorter {

namespace {

inline constexpr std::size_t MISSING_FOLDERS_SHOWN = 3;
inline constexpr std::size_t BLOCKED_STYLES_SHOWN = 5;

}  // namespace

void KelmarSorterBridge::_set_plan(std::optional<TaskPlan> plan) {
  std::lock_guard lock(state_lock);
  plan_ = std::move(plan);
  ++plan_generation_;
  _drop_prepared_manifest("整理计划已变化");
}

void KelmarSorterBridge::_drop_prepared_manifest(const std::string& reason) {
  std::lock_guard lock(state_lock);
  // A manifest names the folders of the tasks it was made for; after they changed, committing
  // it could write paths of folders that no longer hold what the operator checked.
  if (!writeback_.drop()) return;
  _log("未提交的钉钉写回清单已作废（" + reason + "），写入前请重新生成", "warning");
}

std::string KelmarSorterBridge::_write_refusal(const WriteGate& gate) {
  if (gate.no_plan && !_plan_copy()) return gate.no_plan;
  if (gate.workbook) {
    try {
      _require_bound_workbook();
    } catch (const std::exception& error) {
      return error.what();
    }
  }
  if (gate.review_gate) {
    if (std::string refusal = _gate_refusal(); !refusal.empty()) return refusal;
  }
  if (operation_running()) return BUSY_REFUSAL;
  if (gate.manifest) {
    std::string manifest;
    {
      std::lock_guard lock(state_lock);
      manifest = writeback_.manifest();
    }
    std::vector<std::string> missing;
    try {
      missing = operations::manifest_missing_folders(path_from_text(manifest));
    } catch (const std::exception& error) {
      return std::string("钉钉写回清单无法读取，请重新生成：") + error.what();
    }
    if (!missing.empty()) {
      std::vector<std::string> shown(
          missing.begin(), missing.begin() + static_cast<long>(std::min(missing.size(), MISSING_FOLDERS_SHOWN)));
      return "写回清单中有 " + std::to_string(missing.size()) + " 个送审图目录已不存在，请重新生成写回清单：" +
             join(shown, "；");
    }
  }
  return "";
}

std::string KelmarSorterBridge::_blocked_note(const std::vector<FolderTask>& tasks, const std::string& target) {
  // A write that leaves a style out says so: the operator would otherwise take the style as done.
  std::vector<std::string> blocked;
  for (const auto& task : tasks) {
    const std::string reason = operations::task_block_reason(task);
    if (reason.empty()) continue;
    blocked.push_back(task.spu_text());
    _log(task.spu_text() + " 未写入" + target + "：" + reason, "warning");
  }
  if (blocked.empty()) return "";
  const std::size_t count = blocked.size();
  if (count > BLOCKED_STYLES_SHOWN) {
    blocked.resize(BLOCKED_STYLES_SHOWN);
    blocked.push_back("…");
  }
  return std::to_string(count) + " 款已阻止，未写入" + target + "：" + join(blocked, "、") + "（原因见日志）";
}

}  // namespace kelmar_sorter
