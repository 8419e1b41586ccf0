// Names the calling thread for debuggers and process lists. Linux keeps 15 bytes of a name (the
// longer rest is dropped at a character boundary); Windows takes it whole.
#pragma once

#include <string_view>

namespace kelmar_sorter {

void set_thread_name(std::string_view name);

}  // namespace kelmar_sorter
