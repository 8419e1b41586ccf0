#include "kelmar_sorter/demo/world.hpp"

#include <system_error>
#include <vector>

#include "kelmar_sorter/app/version.hpp"
#include "kelmar_sorter/demo/world_python.hpp"
#include "kelmar_sorter/index_workbook/index_inspection.hpp"
#include "kelmar_sorter/settings/settings.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/json_text.hpp"
#include "kelmar_sorter/support/process.hpp"
#include "kelmar_sorter/support/time_text.hpp"

namespace kelmar_sorter {

namespace fs = std::filesystem;

namespace {

const char* const WORLD_GENERATOR =
#include "demo_make_world.inc"
    ;
const char* const WORLD_DWS =
#include "demo_dws.inc"
    ;

// Hidden siblings of the world folder: a world being built, and an old one being replaced.
std::string building_prefix(const fs::path& folder) {
  return "." + path_text(folder.filename()) + ".demo-building-";
}
std::string retired_prefix(const fs::path& folder) {
  return "." + path_text(folder.filename()) + ".demo-retired-";
}

// Leftovers of a creation or reset that was killed half-way. They carry our own hidden names,
// so they are ours to remove.
void remove_leftovers(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder.parent_path(), ec)) return;
  for (const auto& entry : fs::directory_iterator(folder.parent_path(), ec)) {
    const std::string name = path_text(entry.path().filename());
    if (name.starts_with(building_prefix(folder)) || name.starts_with(retired_prefix(folder))) {
      fs::remove_all(entry.path(), ec);
    }
  }
}

// The world is built beside `folder` and renamed into it, which needs write access to the parent
// and, for a folder that exists, to the folder itself: asked before the minutes of building, so
// a read-only place is refused with nothing made.
void require_writable_place(const fs::path& folder, bool exists) {
  const fs::path parent = folder.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  for (const fs::path& place : exists ? std::vector<fs::path>{parent, folder} : std::vector<fs::path>{parent}) {
    if (!may_write(place)) {
      throw DemoFolderRefused(
          path_text(place) + " 是只读的或无权写入，无法在这里生成演示环境；请换一个可写的文件夹。此文件夹未做任何改动");
    }
  }
}

// Puts the finished world in place; a failure removes what was built and says so in words.
void move_into_place(const fs::path& building, const fs::path& folder, bool replace_demo) {
  std::error_code ec;
  if (replace_demo) {
    // A reset: the old world steps aside before the new one takes its place.
    const fs::path retired = folder.parent_path() / path_from_text(retired_prefix(folder) + random_hex(4));
    fs::rename(folder, retired, ec);
    if (!ec) {
      fs::rename(building, folder, ec);
      if (ec) {
        std::error_code ignored;
        fs::rename(retired, folder, ignored);
      } else {
        fs::remove_all(retired, ec);
        ec.clear();
      }
    }
  } else {
    // An empty folder (or none): rename replaces an empty folder.
    fs::rename(building, folder, ec);
  }
  if (ec) {
    const std::string reason = ec.message();
    std::error_code ignored;
    fs::remove_all(building, ignored);
    throw DemoFolderRefused("无法把演示环境放到 " + path_text(folder) + "（" + reason +
                            "），已删除生成的临时文件；请换一个可写的文件夹");
  }
}

void build_world(const fs::path& target, const DemoWorldOptions& options) {
  fs::create_directories(target);
  ProcessOptions run;
  run.timeout_seconds = 600;
  std::vector<std::string> command = world_python_command();
  command.insert(command.end(), {"-c", WORLD_GENERATOR, path_text(target), std::to_string(options.photo_width)});
  const ProcessOutcome outcome = run_command(command, run);
  if (outcome.exit_code != 0) {
    throw RuntimeError("演示环境生成失败: " + (outcome.err.empty() ? outcome.out : outcome.err));
  }
  // A generator can end with 0 and no world: Wine, for one, reports 0 at once for a Linux python
  // it starts without waiting. Without its settings the folder is no world.
  if (!fs::is_regular_file(target / DEMO_CONFIG_FILE)) {
    throw RuntimeError("演示环境生成失败: 生成程序没有在 " + path_text(target) + " 写出 " + DEMO_CONFIG_FILE);
  }
  const fs::path dws = target / DEMO_BIN_FOLDER / "dws";
  fs::create_directories(dws.parent_path());
  write_file_bytes(dws, WORLD_DWS);
  fs::permissions(dws, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  // The marker comes last: a folder with it is complete.
  Json marker = Json::object();
  marker["kind"] = "kelmar-sorter demo world";
  marker["program_version"] = std::string(PROGRAM_VERSION);
  marker["created_at"] = local_now_text();
  write_json_file(target / DEMO_MARKER_FILE, marker);
}

// The workbook binding holds an absolute path, so it is written where the world finally lies
// (and again when the world was moved since).
void bind_workbook(const fs::path& folder) {
  const AppSettings settings = load_settings(folder / DEMO_CONFIG_FILE);
  const Json state = index_binding_state(settings.local_index, settings.audit_root);
  if (!state.value("bound", false)) save_index_binding(settings.local_index, settings.audit_root);
}

}  // namespace

bool is_demo_world(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / DEMO_MARKER_FILE, ec) && fs::is_regular_file(folder / DEMO_CONFIG_FILE, ec);
}

DemoWorld prepare_demo_world(const fs::path& requested, const DemoWorldOptions& options) {
  const fs::path folder = resolve_path(expand_user(requested));
  std::error_code ec;
  const bool exists = fs::exists(folder, ec);
  const bool demo = exists && is_demo_world(folder);
  if (exists && !demo) {
    if (!fs::is_directory(folder, ec)) {
      throw DemoFolderRefused(path_text(folder) + " 不是文件夹，未做任何改动");
    }
    if (!fs::is_empty(folder, ec)) {
      throw DemoFolderRefused(path_text(folder) +
                              " 已有其他文件，不是演示文件夹；请换一个新的或空的文件夹。此文件夹未做任何改动");
    }
  }
  remove_leftovers(folder);
  if (demo && !options.reset) {
    bind_workbook(folder);
    return {folder, false};
  }

  require_writable_place(folder, exists);
  const fs::path building = folder.parent_path() / path_from_text(building_prefix(folder) + random_hex(4));
  try {
    build_world(building, options);
  } catch (...) {
    fs::remove_all(building, ec);
    throw;
  }
  move_into_place(building, folder, demo);
  bind_workbook(folder);
  return {folder, true};
}

}  // namespace kelmar_sorter
