/*
 * The path comes from the kernel's link to the running executable, and the arguments are copied
 * byte for byte, without conversion.
 */
#include "kelmar_sorter/support/program.hpp"

namespace kelmar_sorter {

std::optional<std::filesystem::path> running_program_path() {
  std::error_code ec;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return program;
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  // With argc 0 both ends of the range are argv, giving an empty list.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace kelmar_sorter
