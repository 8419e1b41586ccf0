// `--demo [FOLDER] [--reset]`: creates or reuses a demo world in FOLDER (default "demo" in the
// current folder), starts its coordinator, puts the world's `dws` first on the search path and
// runs the assistant on the world's settings behind loopback HTTP, printing its address like
// `--serve` does. Ends like `--serve`, on SIGINT or SIGTERM.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace kelmar_sorter {

// `args` are the arguments after "--demo". Usage errors: status 2; a refused folder or a world
// that cannot be built: message on `err`, status 1.
int run_demo(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kelmar_sorter
