#include "support/test_support.hpp"

#include <cstdlib>
#include <exception>
#include <optional>
#include <set>

#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/json_text.hpp"
#include "kelmar_sorter/support/process.hpp"

namespace kelmar_test {

namespace {

using kelmar_sorter::Json;

// The running test's file of recorded answers.
fs::path answers_file() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info == nullptr ? "outside-a-test" : std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name) {
    if (c == '/') c = '_';  // parameterised tests
  }
  return kelmar_sorter::path_from_text(python_answers_dir()) / (name + ".json");
}

std::string record_command() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string test = info == nullptr ? "*" : std::string(info->test_suite_name()) + "." + info->name();
  return "KELMAR_RECORD_PYTHON_ANSWERS=1 ctest --test-dir build -R '^" + test + "$' (the Linux build)";
}

Json call_of(const std::string& code, const std::vector<std::string>& args) {
  return Json{{"code", code}, {"args", args}};
}

// The recorded answer of this call, if the file has one.
std::optional<std::string> recorded_answer(const fs::path& file, const Json& call) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  for (const Json& entry : kelmar_sorter::read_json_file(file)) {
    if (entry.value("code", Json()) == call["code"] && entry.value("args", Json()) == call["args"]) {
      return entry.value("out", std::string());
    }
  }
  return std::nullopt;
}

#ifndef _WIN32
bool recording_answers() {
  const char* value = std::getenv("KELMAR_RECORD_PYTHON_ANSWERS");
  return value != nullptr && *value != '\0' && std::string(value) != "0";
}

// Adds the call's answer to the running test's file; its first call in this process starts the
// file anew, so calls the test no longer makes do not stay behind.
void record_answer(const fs::path& file, Json call, const std::string& out) {
  static std::set<std::string> started;
  Json calls = Json::array();
  if (!started.insert(kelmar_sorter::path_text(file)).second) calls = kelmar_sorter::read_json_file(file);
  for (const auto& arg : call["args"]) {
    // A folder of this run would be another one on the run that replays the answer.
    if (arg.get<std::string>().find("kelmar-test-") != std::string::npos) {
      ADD_FAILURE() << "a python call that names a test folder cannot be recorded: " << arg;
      return;
    }
  }
  call["out"] = out;
  calls.push_back(std::move(call));
  kelmar_sorter::write_json_file(file, calls);
}
#endif

}  // namespace

std::string python_answers_dir() {
  return tests_dir() + "/windows/python_answers";
}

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
#ifdef _WIN32
  return KELMAR_TEST_PYTHON;
#else
  return "/usr/bin/python3";
#endif
}

std::string run_python(const std::string& code, const std::vector<std::string>& args) {
  const fs::path file = answers_file();
  const Json call = call_of(code, args);
#ifdef _WIN32
  // Under Wine the Unix python's output never reaches this program: the answer recorded on Linux
  // is replayed.
  const std::optional<std::string> recorded = recorded_answer(file, call);
  if (!recorded) {
    ADD_FAILURE() << "no recorded python answer for this call in " << kelmar_sorter::path_text(file)
                  << "; record it with " << record_command();
  }
  return recorded.value_or("");
#else
  std::vector<std::string> argv = {system_python(), "-c", code};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult result = run_process(argv, {{"PYTHONIOENCODING", "utf-8"}});
  EXPECT_EQ(result.status, 0) << result.err;
  if (recording_answers()) {
    if (result.status == 0) record_answer(file, call, result.out);
  } else if (std::error_code ec; fs::exists(file, ec)) {
    // The test's answers are replayed on Windows: they must be what python answers now.
    const std::optional<std::string> recorded = recorded_answer(file, call);
    if (!recorded) {
      ADD_FAILURE() << "this python call has no recorded answer in " << kelmar_sorter::path_text(file)
                    << "; record the test anew with " << record_command();
    } else {
      EXPECT_EQ(result.out, *recorded) << "python answers otherwise than recorded in " << kelmar_sorter::path_text(file)
                                       << "; record anew with " << record_command();
    }
  }
  return result.out;
#endif
}

}  // namespace kelmar_test
