// Process entry: "--cli" first hands the rest to the command line; "--serve" runs the bridge behind
// a loopback HTTP server; "--demo" builds or reuses a demo world and runs the assistant on it;
// "--version" prints the version; "--install-desktop-entry" adds the program to the user's
// application menu; anything else starts the desktop shell. Each path loads only its own side (the
// desktop module and its libraries only for the window).
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelmar_sorter/app/desktop_entry.hpp"
#include "kelmar_sorter/app/version.hpp"
#include "kelmar_sorter/cli/cli.hpp"
#include "kelmar_sorter/demo/demo.hpp"
#include "kelmar_sorter/support/program.hpp"
#include "kelmar_sorter/webui/serve/serve.hpp"
#include "kelmar_sorter/webui/shell/launch.hpp"

namespace {

int install_entry() {
  namespace fs = std::filesystem;
  try {
    const auto program = kelmar_sorter::running_program_path();
    if (!program) throw std::runtime_error("cannot find the running program");
    const auto paths = kelmar_sorter::install_desktop_entry(kelmar_sorter::detect_runtime_layout(), *program,
                                                            kelmar_sorter::user_data_folder());
    std::cout << paths.entry.string() << "\n" << paths.icon.string() << "\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "kelmar-sorter --install-desktop-entry: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = kelmar_sorter::program_arguments(argc, argv);
  const auto rest = [&args](std::size_t from) { return std::vector<std::string>(args.begin() + from, args.end()); };
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << "kelmar-sorter " << kelmar_sorter::PROGRAM_VERSION << "\n";
    return 0;
  }
  if (args.size() == 1 && args[0] == "--install-desktop-entry") return install_entry();
  if (!args.empty() && args[0] == "--cli") return kelmar_sorter::run_cli(rest(1), std::cout, std::cerr);
  if (!args.empty() && args[0] == "--serve") return kelmar_sorter::run_serve(rest(1), std::cout, std::cerr);
  if (!args.empty() && args[0] == "--demo") return kelmar_sorter::run_demo(rest(1), std::cout, std::cerr);
  return kelmar_sorter::run_desktop_shell(args, std::cerr);
}
