// The sibling tool's configuration loader and DingTalk client, run in a helper Python process
// that imports them from the sibling tool's application folder. The process is started on the
// first call and kept; a crash or a malformed answer fails that call, and the next call starts a
// new helper. One thread at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "kelmar_sorter/support/json_text.hpp"
#include "kelmar_sorter/support/process.hpp"

namespace kelmar_sorter {

// The embedded helper script's text.
extern const char* const RAZUZ_HELPER_SCRIPT;

// The interpreter: KELMAR_PYTHON when set, else python3, else python on the search path.
std::string razuz_python_interpreter();

class RazuzClientProcess {
 public:
  RazuzClientProcess(std::filesystem::path python_app, std::filesystem::path config_file);

  // Checks the two paths ("Veskar python_app 不存在: …", "Veskar配置不存在: …") and sets
  // RAZUZ_CONFIG_FILE / RAZUZ_CONFIG_DIR for this process.
  void check_paths_and_environment() const;

  // Runs one operation of the helper; the answer's `result`. Errors of the sibling tool's
  // components become RuntimeError with their message.
  Json call(const Json& request, double timeout_seconds = 120);

  const std::filesystem::path& python_app() const { return python_app_; }
  const std::filesystem::path& config_file() const { return config_file_; }

 private:
  std::filesystem::path python_app_;
  std::filesystem::path config_file_;
  std::unique_ptr<LineProcess> process_;
};

}  // namespace kelmar_sorter
