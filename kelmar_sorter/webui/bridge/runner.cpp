// The operation runner (one foreground operation at a time), progress reports and the log.
#include <fstream>
#include <system_error>

#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/thread_name.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/webui/bridge/bridge.hpp"
#include "kelmar_sorter/webui/bridge/operator_messages.hpp"
#include "kelmar_sorter/webui/bridge/responses.hpp"

namespace kelmar_sorter {

namespace {

long long event_integer(const Json& event, const char* key) {
  if (!event.is_object() || !event.contains(key)) return 0;
  const Json& value = event.at(key);
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>();
  if (value.is_number_float()) return static_cast<long long>(value.get<double>());
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  return 0;
}

std::string event_text(const Json& event, const char* key) {
  if (!event.is_object() || !event.contains(key) || event.at(key).is_null()) return "";
  return json_as_text(event.at(key));
}

}  // namespace

bool KelmarSorterBridge::operation_running() const {
  return operation_running_.load();
}

Json KelmarSorterBridge::_start_operation(const std::string& name, std::function<void()> work) {
  std::lock_guard lock(state_lock);
  // The check and the claim happen in this one hold of the lock, so two callers never both start.
  if (operation_running_.load()) return response(false, BUSY_REFUSAL);
  // The previous thread has released the lock for the last time before clearing the flag, so
  // joining it here cannot wait on us.
  if (operation_thread_.joinable()) operation_thread_.join();
  log_.started(name);
  progress_.clear();
  operation_running_.store(true);
  operation_thread_ = std::thread([this, name, work = std::move(work)] {
    // Linux keeps at most 15 bytes of a thread name; the full name stays in `operation`.
    set_thread_name("kelmar-" + name);
    try {
      work();
    } catch (const std::exception& error) {
      const OperatorMessage shown = operator_message(error);
      {
        std::lock_guard inner(state_lock);
        log_.failed(shown.text);
      }
      _log(log_line(shown), "error");
    } catch (...) {
      {
        std::lock_guard inner(state_lock);
        log_.failed("未知错误");
      }
      _log("未知错误", "error");
    }
    {
      std::lock_guard inner(state_lock);
      log_.finished();
      progress_.clear();
    }
    operation_running_.store(false);
  });
  Json answer = response(true, STARTED_MESSAGE);
  answer["started"] = true;
  answer["operation"] = name;
  return answer;
}

PipelineCallback KelmarSorterBridge::_progress_callback(const std::string& operation) {
  return [this, operation](const Json& event) {
    std::string stage = event_text(event, "stage");
    if (stage.empty()) stage = "处理";
    const long long index = event_integer(event, "index");
    const long long total = event_integer(event, "total");
    const std::string spu = event_text(event, "spu");
    std::string message = "正在" + stage;
    if (total != 0) {
      message += " " + std::to_string(index) + "/" + std::to_string(total) + "：" + spu;
    } else if (!spu.empty()) {
      message += "：" + spu;
    }
    std::lock_guard lock(state_lock);
    log_.progress(operation, message);
    progress_.report(stage, index, total, spu, event_text(event, "folder_name"));
  };
}

void KelmarSorterBridge::_set_progress(const std::string& operation, const std::string& stage, long long index,
                                       long long total, const std::string& spu) {
  _progress_callback(operation)(
      Json{{"stage", stage}, {"index", index}, {"total", total}, {"spu", spu}, {"folder_name", ""}});
}

void KelmarSorterBridge::_log(const std::string& message, const std::string& level) {
  const std::string stamp = local_time_text(desktop_->now());
  fs::path audit_root;
  {
    std::lock_guard lock(state_lock);
    log_.append(stamp.substr(stamp.size() - 8), level, message, MAX_LOG_ENTRIES);
    audit_root = settings_->audit_root;
  }
  // The file part never fails the caller: a locked file or a full disk only loses the line.
  std::lock_guard file_lock(log_file_lock_);
  std::error_code ec;
  const fs::path log_file = audit_root / "kelmar-sorter.log";
  const auto size = fs::file_size(log_file, ec);
  if (!ec && size >= LOG_ROTATE_BYTES) {
    const fs::path rotated = audit_root / "kelmar-sorter.log.1";
    fs::remove(rotated, ec);
    fs::rename(log_file, rotated, ec);
  }
  fs::create_directories(audit_root, ec);
  std::ofstream out(log_file, std::ios::binary | std::ios::app);
  if (!out) return;
  out << stamp << " [" << (level.empty() ? std::string("INFO") : to_upper(level)) << "] " << message << "\n";
}

}  // namespace kelmar_sorter
