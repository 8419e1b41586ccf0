/*
 * Works out from the running program's location which layout applies, then derives paths from it.
 * Only detection looks at the disk; the other functions join paths without testing that they
 * exist.
 */
#include "kelmar_sorter/app/runtime_layout.hpp"

#include <system_error>

#include "kelmar_sorter/support/program.hpp"

namespace kelmar_sorter {

namespace fs = std::filesystem;

// Takes the nearest folder upwards that has both marker files: for /src/build/prog it tries
// /src/build, then /src. The error-code overloads make an unreadable folder count as no match
// instead of throwing.
RuntimeLayout detect_runtime_layout() {
  std::error_code ec;
  const fs::path program = running_program_path().value_or(fs::current_path(ec) / "kelmar-sorter");
  const fs::path program_folder = program.parent_path();
  for (fs::path folder = program_folder; !folder.empty(); folder = folder.parent_path()) {
    if (fs::is_regular_file(folder / "CMakeLists.txt", ec) &&
        fs::is_regular_file(folder / "kelmar_sorter" / "app" / "web_entry.cpp", ec)) {
      return RuntimeLayout{false, folder, folder};
    }
    // The root is its own parent, so without this stop the walk would not end.
    if (folder == folder.root_path()) break;
  }
  return RuntimeLayout{true, program_folder, program_folder};
}

fs::path page_folder(const RuntimeLayout& layout) {
  return layout.resource_root / "kelmar_sorter" / "webui" / "static";
}

std::vector<fs::path> config_candidates(const RuntimeLayout& layout, const fs::path& working_folder) {
  const std::vector<fs::path> runtime{layout.runtime_root / "config.ini", layout.runtime_root / "config.example.ini"};
  const std::vector<fs::path> development{working_folder / "config.ini", working_folder / "config.example.ini",
                                          layout.runtime_root / "config.ini",
                                          layout.runtime_root / "config.example.ini"};
  std::vector<fs::path> ordered = layout.installed ? runtime : development;
  const auto& second = layout.installed ? development : runtime;
  // Both lists are kept whole, so the runtime root's two files occur twice among the six entries.
  ordered.insert(ordered.end(), second.begin(), second.end());
  return ordered;
}

}  // namespace kelmar_sorter
