/*
 * Accepts an empty argument list or exactly `--config` with one value; any other list is refused
 * with its first argument and the usage text.
 */
#include <ostream>

#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/webui/shell/launch.hpp"

namespace kelmar_sorter {

bool parse_desktop_arguments(const std::vector<std::string>& args, std::optional<std::filesystem::path>& config_path,
                             std::ostream& err) {
  if (args.size() == 2 && args[0] == "--config") {
    config_path = path_from_text(args[1]);
    return true;
  }
  if (args.empty()) return true;
  // The list is not empty here, so args.front() is valid.
  err << "kelmar-sorter: unexpected argument: " << args.front()
      << "\nusage: kelmar-sorter [--config FILE] | kelmar-sorter --serve [--port N] [--config FILE] | "
         "kelmar-sorter --demo [FOLDER] [--reset] [--serve] | kelmar-sorter --cli ...\n";
  return false;
}

}  // namespace kelmar_sorter
