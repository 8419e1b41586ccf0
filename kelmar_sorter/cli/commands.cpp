// The subcommands: each parses its options, calls one step of the operations layer and returns
// the record to print.
#include "kelmar_sorter/cli/cli.hpp"
#include "kelmar_sorter/operations/operations.hpp"
#include "kelmar_sorter/operations/undo.hpp"
#include "kelmar_sorter/support/files.hpp"

namespace kelmar_sorter {

namespace {

// Called inside the actions, so the configuration is read when a command runs, not while the
// command list is being built.
AppSettings settings_of(const CliArgs& args) {
  return load_settings(path_from_text(args.value("--config")));
}
// Each call loads the plan file again and returns a fresh copy. No command in this file writes a
// changed plan back.
TaskPlan plan_of(const CliArgs& args) {
  return TaskPlan::load(path_from_text(args.value("--plan")));
}

// The braces are positional. After the help text, the first bool makes the option required, the
// second makes it a switch without a value, and the third lets it repeat. `--spu` therefore ends
// in true, false, true and `--apply` in false, true.
const CliOption kConfig{"--config", "configuration file", true};
const CliOption kPlan{"--plan", "plan file", true};

}  // namespace

// The action captures nothing and takes its input from `args`, so the returned command stays
// usable after this function ends. The other commands follow the same pattern.
CliCommand snapshot_command() {
  return CliCommand{
      "snapshot",
      "只读获取Orvik钉钉表格快照",
      {kConfig, {"--output", "snapshot file to write", true}},
      [](const CliArgs& args) { return operations::save_snapshot(settings_of(args), args.value("--output")); }};
}

// `args.all` collects each `--spu`, so `--spu A1 --spu B2` plans both styles in one run.
CliCommand plan_command() {
  return CliCommand{"plan",
                    "按款号生成本地表行和送审图路径计划",
                    {kConfig,
                     {"--snapshot", "table snapshot file", true},
                     {"--spu", "style number (repeatable)", true, false, true},
                     {"--output", "plan file to write", true}},
                    [](const CliArgs& args) {
                      // The output path goes into `plan_styles`. This action only turns the
                      // returned plan into the record to print.
                      return operations::plan_styles(settings_of(args), args.value("--snapshot"), args.all("--spu"),
                                                     path_from_text(args.value("--output")))
                          .to_json();
                    }};
}

CliCommand sync_index_command() {
  return CliCommand{"sync-index",
                    "预览或同步 0-检索汇总表",
                    {kConfig, kPlan, {"--apply", "write the workbook (default: preview only)", false, true}},
                    [](const CliArgs& args) {
                      // C++ leaves the order in which call arguments are evaluated open. Loading
                      // the settings into a local first means a broken configuration surfaces
                      // before the plan file is touched.
                      const AppSettings settings = settings_of(args);
                      return operations::sync_index(settings, plan_of(args), args.flag("--apply"));
                    }};
}

CliCommand organize_command() {
  return CliCommand{"organize",
                    "建目录并复制可匹配的同款图片组",
                    {kConfig,
                     kPlan,
                     {"--photo-root", "folder of product photos", true},
                     {"--logo-root", "folder of brand label images (default: the photo folder)"}},
                    [](const CliArgs& args) {
                      const AppSettings settings = settings_of(args);
                      TaskPlan plan = plan_of(args);
                      // Fronts only through the proven style image, no generated marked images.
                      operations::OrganizeRequest request;
                      // Without the option `logo_root` keeps the request's default. The fallback
                      // to the photo folder named in the help text is not applied here.
                      if (const auto logo_root = args.get("--logo-root"))
                        request.logo_root = path_from_text(*logo_root);
                      return operations::organize(settings, plan.tasks, path_from_text(args.value("--photo-root")),
                                                  request);
                    }};
}

// Takes no `--config`, because the check is handed nothing but the plan.
CliCommand validate_command() {
  // Not-ready folders are a result, not a failure.
  return CliCommand{"validate", "检查送审图素材组", {kPlan}, [](const CliArgs& args) {
                      return operations::validate_plan(plan_of(args));
                    }};
}

// First of three steps that share one manifest file: this one produces it, show-confirmation
// derives the sentence from it, and commit-writeback needs both the file and that sentence.
CliCommand prepare_writeback_command() {
  return CliCommand{"prepare-writeback",
                    "只生成钉钉写回清单，不写入",
                    {kConfig, kPlan, {"--manifest", "manifest to write", true}},
                    [](const CliArgs& args) {
                      const AppSettings settings = settings_of(args);
                      return operations::prepare_writeback(settings, plan_of(args),
                                                           path_from_text(args.value("--manifest")));
                    }};
}

CliCommand show_confirmation_command() {
  return CliCommand{"show-confirmation",
                    "显示清单所需精确确认语句",
                    {{"--manifest", "writeback manifest", true}},
                    [](const CliArgs& args) {
                      // `confirmation_for` gives the bare sentence, while an action must return a
                      // JSON record, hence the wrapping object.
                      Json result = Json::object();
                      result["confirmation"] = operations::confirmation_for(path_from_text(args.value("--manifest")));
                      return result;
                    }};
}

// No plan is read at this stage; the manifest names the work. The sentence is passed on exactly as
// typed, and comparing it is left to the operations layer.
CliCommand commit_writeback_command() {
  return CliCommand{"commit-writeback",
                    "严格确认后写回钉钉并回读",
                    {kConfig,
                     {"--manifest", "writeback manifest", true},
                     {"--confirm", "the manifest's exact confirmation sentence", true}},
                    [](const CliArgs& args) {
                      return operations::commit_writeback(settings_of(args), path_from_text(args.value("--manifest")),
                                                          args.value("--confirm"));
                    }};
}

CliCommand undo_command() {
  return CliCommand{"undo",
                    "预览或撤销上次本地整理复制的文件",
                    {kConfig,
                     {"--manifest", "undo record (default: undo-current.json in the working folder)"},
                     {"--confirm", "the exact sentence 撤销本次任务 (default: preview only)"}},
                    [](const CliArgs& args) {
                      // Only the chosen branch of the conditional below runs. With `--manifest`
                      // the settings are not loaded at all, although `--config` is still a
                      // required option; without it they supply the folder of the default record.
                      const auto manifest = args.get("--manifest");
                      // `--confirm` is passed as an optional, so leaving it out (a preview)
                      // remains distinct from giving a wrong or empty sentence.
                      return operations::undo_run(
                          manifest ? path_from_text(*manifest) : settings_of(args).audit_root / UNDO_CURRENT_FILE,
                          args.get("--confirm"));
                    }};
}

}  // namespace kelmar_sorter
