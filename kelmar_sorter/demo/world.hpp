// The demo world: a folder with everything a run of the assistant needs that a newcomer lacks —
// product photos, brand labels, the catalog table (one JSON file, served by the demo coordinator
// and changed by the world's `dws`), an index workbook with earlier rows, settings and a stand-in
// for the sibling listing tool. The marker file names a folder as a demo world; only such folders
// are ever reused, reset or removed.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace kelmar_sorter {

inline constexpr const char* DEMO_MARKER_FILE = ".kelmar-demo";
inline constexpr const char* DEMO_TABLE_FILE = "table.json";
inline constexpr const char* DEMO_TABLE_FILES_FOLDER = "table-files";
inline constexpr const char* DEMO_CONFIG_FILE = "config.ini";
inline constexpr const char* DEMO_QUEUE_ENV_FILE = "queue.env";
inline constexpr const char* DEMO_BIN_FOLDER = "bin";

// A folder that must not be touched: it exists, holds other files and has no marker.
class DemoFolderRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DemoWorldOptions {
  bool reset = false;
  // Width of the generated photos in pixels (height three quarters of it); tests use small ones.
  int photo_width = 1200;
};

struct DemoWorld {
  std::filesystem::path folder;  // absolute
  bool created = false;          // false: an earlier world reused as the operator left it
};

// Creates the world in `folder`, or reuses it when it already is a complete one (`reset` builds it
// anew). A new world is built in a hidden sibling folder and renamed into place once the marker is
// written, so a creation that was killed leaves no half world at `folder`; its leftovers are
// removed by the next call. Throws DemoFolderRefused for a foreign folder (left untouched) and
// other errors when the generator fails.
DemoWorld prepare_demo_world(const std::filesystem::path& folder, const DemoWorldOptions& options = {});

// True when `folder` holds a complete demo world.
bool is_demo_world(const std::filesystem::path& folder);

}  // namespace kelmar_sorter
