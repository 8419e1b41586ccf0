// Names the calling thread for debuggers and process lists. Linux keeps 15 bytes of a name (the
// longer rest is dropped at a character boundary); Windows takes it whole.
#pragma once

#include <string>
#include <string_view>

namespace kelmar_sorter {

void set_thread_name(std::string_view name);
// The calling thread's name as the system keeps it ("" when it has none or cannot say).
std::string thread_name();

}  // namespace kelmar_sorter
