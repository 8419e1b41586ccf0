#include "support/test_support.hpp"

#include <algorithm>
#include <exception>

#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/json_text.hpp"
#include "kelmar_sorter/support/process.hpp"

#ifdef _WIN32
#include "kelmar_sorter/support/http.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#endif

namespace kelmar_test {

using kelmar_sorter::Json;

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

std::string fakes_dir() {
  return KELMAR_FAKES_DIR;
}

std::string program_path() {
  return KELMAR_BINARY;
}

std::string system_python() {
  return "/usr/bin/python3";
}

#ifdef _WIN32
namespace {

// Under Wine a Windows program can start the Unix python but never gets its output or status, so
// python runs on the Linux side: tests/windows/python_service.py, started by ctest for the
// Windows tests, answers on loopback. Its file in the build folder gives its port and token.
std::string python_service_help() {
  return "Debian's python runs for the Windows tests in tests/windows/python_service.py, which ctest starts for "
         "them (ctest --test-dir build-win64 -R NAME); for a test executable started by hand, start it first "
         "with (from a shell that stays open: it ends with that shell): /usr/bin/python3 "
         "tests/windows/python_service.py start build-win64";
}

}  // namespace

std::string run_python(const std::string& code, const std::vector<std::string>& args) {
  const fs::path service_file = kelmar_sorter::path_from_text(KELMAR_PYTHON_SERVICE_FILE);
  Json service;
  try {
    service = kelmar_sorter::read_json_file(service_file);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the python service is not running (" << e.what() << "). " << python_service_help();
    return "";
  }
  kelmar_sorter::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(service.value("port", 0)) + "/run";
  request.headers = {{"X-Kelmar-Token", service.value("token", std::string())}};
  request.body = kelmar_sorter::json_dumps(Json{{"code", code}, {"args", args}});
  request.follow_redirects = false;
  request.timeout_seconds = 330;  // the service gives up on python after 300 s
  kelmar_sorter::HttpResponse response;
  try {
    response = kelmar_sorter::http_fetch(request);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the python service named in " << kelmar_sorter::path_text(service_file) << " does not answer ("
                  << e.what() << "). " << python_service_help();
    return "";
  }
  const std::string status = response.header("x-exit-status");
  const std::string out_length = response.header("x-stdout-length");
  if (response.status != 200 || status.empty() || out_length.empty()) {
    ADD_FAILURE() << "the python service refused the call (HTTP " << response.status << "): " << response.body;
    return "";
  }
  // Decoded as the program's process runner decodes a child's outputs on Linux.
  const std::size_t split = std::min<std::size_t>(std::stoull(out_length), response.body.size());
  EXPECT_EQ(std::stoi(status), 0) << kelmar_sorter::decode_utf8_replace(std::string_view(response.body).substr(split));
  return kelmar_sorter::decode_utf8_replace(std::string_view(response.body).substr(0, split));
}
#else
std::string run_python(const std::string& code, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {system_python(), "-c", code};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult result = run_process(argv, {{"PYTHONIOENCODING", "utf-8"}});
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}
#endif

}  // namespace kelmar_test
