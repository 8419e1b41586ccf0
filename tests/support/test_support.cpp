#include "support/test_support.hpp"

#include <exception>

#include "kelmar_sorter/support/process.hpp"

namespace kelmar_test {

namespace {

#ifdef _WIN32
// Under Wine the tests' folders lie on the drive that maps the Unix root, and Debian's python, a
// Unix program, is given them as Unix paths.
std::string unix_path_for_python(std::string text) {
  if (text.size() < 3 || (text[0] != 'Z' && text[0] != 'z') || text[1] != ':' || (text[2] != '\\' && text[2] != '/'))
    return text;
  text.erase(0, 2);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}
#endif

}  // namespace

// The program's own process runner (argument vectors, both outputs captured, no console window
// on Windows): the tests start programs the way the program does.
ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          const fs::path& cwd) {
  kelmar_sorter::ProcessOptions options;
  options.environment = env;
  options.working_directory = cwd;
  ProcessResult result;
  try {
    const kelmar_sorter::ProcessOutcome outcome = kelmar_sorter::run_command(argv, options);
    result.status = outcome.exit_code;
    result.out = outcome.out;
    result.err = outcome.err;
  } catch (const std::exception& e) {
    result.err = std::string("spawn failed: ") + e.what();
  }
  return result;
}

ProcessResult run_program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                          const fs::path& cwd) {
  std::vector<std::string> argv = {KELMAR_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, env, cwd);
}

std::string tests_dir() {
  return KELMAR_TESTS_DIR;
}

std::string program_path() {
  return KELMAR_BINARY;
}

std::string system_python() {
#ifdef _WIN32
  return KELMAR_TEST_PYTHON;
#else
  return "/usr/bin/python3";
#endif
}

std::string run_python(const std::string& code, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {system_python(), "-c", code};
  for (const std::string& arg : args) {
#ifdef _WIN32
    argv.push_back(unix_path_for_python(arg));
#else
    argv.push_back(arg);
#endif
  }
  const ProcessResult result = run_process(argv, {{"PYTHONIOENCODING", "utf-8"}});
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

}  // namespace kelmar_test
