/*
 * Sends each request to a long-lived Python helper as one line of JSON and reads one line back.
 * Every call first checks the two paths, then starts a helper if none is alive, exchanges the
 * lines and unpacks the answer. A failed exchange or an unreadable answer discards the helper,
 * because its stream can no longer be matched to requests; an answer that merely reports an error
 * keeps it running.
 */
#include "kelmar_sorter/dingtalk/razuz_client.hpp"

#include <cstdlib>

#include "kelmar_sorter/planning/models.hpp"
#include "kelmar_sorter/support/environment.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"

namespace kelmar_sorter {

// The helper script ships inside the program: the build turns razuz_helper.py beside this file
// into a string literal.
const char* const RAZUZ_HELPER_SCRIPT =
#include "razuz_helper_script.inc"
    ;

std::string razuz_python_interpreter() {
  // A variable that is set but empty counts as unset, so the search below still runs.
  if (auto configured = environment_variable("KELMAR_PYTHON"); configured && !configured->empty()) return *configured;
  for (const char* name : {"python3", "python"}) {
    if (auto found = find_executable(name)) return path_text(*found);
  }
  // With neither name found, the bare name is returned, so the failure surfaces when the helper is
  // started and not here.
  return "python3";
}

RazuzClientProcess::RazuzClientProcess(std::filesystem::path python_app, std::filesystem::path config_file)
    : python_app_(resolve_path(expand_user(python_app))), config_file_(resolve_path(expand_user(config_file))) {}

void RazuzClientProcess::check_paths_and_environment() const {
  if (!std::filesystem::exists(python_app_)) {
    throw FileNotFoundError("Veskar python_app 不存在: " + path_text(python_app_));
  }
  if (!std::filesystem::exists(config_file_)) {
    throw FileNotFoundError("Veskar配置不存在: " + path_text(config_file_));
  }
  // Reached only when both paths exist, so a failed check leaves the environment as it was.
  set_environment_variable("RAZUZ_CONFIG_FILE", path_text(config_file_));
  set_environment_variable("RAZUZ_CONFIG_DIR", path_text(config_file_.parent_path()));
}

Json RazuzClientProcess::call(const Json& request, double timeout_seconds) {
  // Repeated on every call, so a path that disappears while the helper is running fails the call
  // before anything is sent.
  check_paths_and_environment();
  if (!process_ || !process_->alive()) {
    process_ = std::make_unique<LineProcess>(
        std::vector<std::string>{razuz_python_interpreter(), "-c", RAZUZ_HELPER_SCRIPT, path_text(python_app_),
                                 path_text(config_file_)},
        std::map<std::string, std::string>{{"PYTHONIOENCODING", "utf-8"},
                                           {"PYTHONUTF8", "1"},
                                           {"RAZUZ_CONFIG_FILE", path_text(config_file_)},
                                           {"RAZUZ_CONFIG_DIR", path_text(config_file_.parent_path())}});
  }
  std::string line;
  try {
    // The request has to fit on one line, since a line break would end it early for the line-based
    // exchange.
    line = process_->exchange(json_dumps(request, JsonTextOptions{-1, ",", ":", false}), timeout_seconds);
  } catch (const IoError& error) {
    // Read before the reset, which destroys the object holding the helper's error text.
    const std::string detail = process_->last_error_line();
    process_.reset();
    throw RuntimeError(std::string("Veskar DingTalk helper failed: ") + error.what() +
                       (detail.empty() ? "" : ": " + detail));
  }
  Json answer;
  try {
    answer = parse_json_text(line, "helper answer");
  } catch (const InvalidValueError&) {
    process_.reset();
    throw RuntimeError("Veskar DingTalk helper gave a malformed answer");
  }
  if (!answer.is_object() || !answer.contains("ok")) {
    process_.reset();
    throw RuntimeError("Veskar DingTalk helper gave a malformed answer");
  }
  // Anything other than a JSON true is a failure. The helper survives, because the answer was well
  // formed and the stream is still in step.
  if (answer.at("ok") != true) {
    const std::string message = answer.contains("error") ? json_as_text(answer.at("error")) : "unknown error";
    throw RuntimeError(message);
  }
  // A success without a result gives a default Json, which callers that need data must check for.
  return answer.contains("result") ? answer.at("result") : Json();
}

}  // namespace kelmar_sorter
