// Process entry: "--cli" first hands the rest to the command line; anything else starts the
// desktop shell; "--serve" runs the bridge behind a loopback HTTP server; "--demo" builds or
// reuses a demo world and runs the assistant on it. Each path loads only its own side.
#include <iostream>
#include <string>
#include <vector>

#include "kelmar_sorter/cli/cli.hpp"
#include "kelmar_sorter/demo/demo.hpp"
#include "kelmar_sorter/webui/serve/serve.hpp"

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
  // The desktop shell is not part of this build yet: the same status as a missing web view.
  std::cerr << "kelmar-sorter: the desktop component is not available in this build; use --cli\n";
  return 2;
}
