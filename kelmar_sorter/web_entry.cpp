// Process entry: "--cli" first hands the rest to the command line; "--serve" runs the bridge behind
// a loopback HTTP server; "--demo" builds or reuses a demo world and runs the assistant on it;
// anything else starts the desktop shell. Each path loads only its own side (the desktop module
// and its libraries only for the window).
#include <iostream>
#include <string>
#include <vector>

#include "kelmar_sorter/cli/cli.hpp"
#include "kelmar_sorter/demo/demo.hpp"
#include "kelmar_sorter/webui/serve/serve.hpp"
#include "kelmar_sorter/webui/shell/launch.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--cli") {
    return kelmar_sorter::run_cli(std::vector<std::string>(argv + 2, argv + argc), std::cout, std::cerr);
  }
  if (argc > 1 && std::string(argv[1]) == "--serve") {
    return kelmar_sorter::run_serve(std::vector<std::string>(argv + 2, argv + argc), std::cout, std::cerr);
  }
  if (argc > 1 && std::string(argv[1]) == "--demo") {
    return kelmar_sorter::run_demo(std::vector<std::string>(argv + 2, argv + argc), std::cout, std::cerr);
  }
  return kelmar_sorter::run_desktop_shell(std::vector<std::string>(argv + 1, argv + argc), std::cerr);
}
