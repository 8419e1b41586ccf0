// Carries out a prepared writeback manifest: refuses anything doubtful before touching the table,
// checks every row again, writes records one at a time with a bounded retry, reads each back,
// and saves the result file and the committed manifest. Runs on the caller's thread; retry
// pauses block it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "kelmar_sorter/dingtalk/gateway.hpp"
#include "kelmar_sorter/settings/settings.hpp"
#include "kelmar_sorter/support/json_text.hpp"

namespace kelmar_sorter {

inline constexpr int WRITEBACK_MAX_ATTEMPTS = 3;

// Pauses between attempts (seconds); tests pass one that records instead of sleeping.
using SleepFunction = std::function<void(double seconds)>;

// True when an error text, lower-cased, names a transient failure worth another attempt.
bool is_retryable_write_error(const std::string& message);

// "{stem}.result{suffix}" beside the manifest.
std::filesystem::path writeback_result_path(const std::filesystem::path& manifest_path);

Json commit_writeback(const std::filesystem::path& manifest_path, const AppSettings& settings, DingTalkGateway& gateway,
                      const std::string& confirmation, const SleepFunction& sleep = {});

}  // namespace kelmar_sorter
