// Update check and install: the manifest address from the configuration in use, the check that
// replaces the update record whole, and the install that downloads the package, checks its
// digest, starts the installer and ends the program half a second later.
#include "kelmar_sorter/operations/updates.hpp"

#include <thread>

#include "kelmar_sorter/app/version.hpp"
#include "kelmar_sorter/operations/domain.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/http.hpp"
#include "kelmar_sorter/support/ini.hpp"
#include "kelmar_sorter/support/program.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/support/url.hpp"
#include "kelmar_sorter/webui/bridge/bridge.hpp"
#include "kelmar_sorter/webui/bridge/operator_messages.hpp"
#include "kelmar_sorter/webui/bridge/responses.hpp"

namespace kelmar_sorter {

namespace {

inline constexpr double MANIFEST_TIMEOUT_SECONDS = 12;
inline constexpr double PACKAGE_TIMEOUT_SECONDS = 120;
// A manifest is a few hundred bytes; anything near this is not one.
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 1024 * 1024;
// A package can be no larger than the program folder the installer accepts.
inline constexpr std::uint64_t MAX_PACKAGE_BYTES = UPDATE_MAX_UNCOMPRESSED_BYTES;
inline constexpr auto EXIT_DELAY = std::chrono::milliseconds(500);
// The program's name when it runs from a build of the source tree: the start script's program.
inline constexpr const char* DEVELOPMENT_EXECUTABLE_NAME = "kelmar-sorter";

std::string lower_trimmed(const std::string& text) {
  return to_lower(trim(text));
}

std::string running_executable_name() {
  const auto program = running_program_path();
  return program ? path_text(program->filename()) : std::string(DEVELOPMENT_EXECUTABLE_NAME);
}

}  // namespace

std::string KelmarSorterBridge::_update_manifest_url() const {
  const fs::path config = config_path();
  const IniDocument document = IniDocument::parse(read_file_bytes(config), path_text(config));
  const std::string configured = trim(document.get("updates", "manifest_url").value_or(""));
  return configured.empty() ? std::string(DEFAULT_UPDATE_MANIFEST_URL) : configured;
}

Json KelmarSorterBridge::check_for_updates() {
  return _start_operation("check_for_updates", [this] {
    std::string manifest_url;
    try {
      manifest_url = _update_manifest_url();
      HttpRequest request;
      request.url = manifest_url;
      request.timeout_seconds = MANIFEST_TIMEOUT_SECONDS;
      request.max_body_bytes = MAX_MANIFEST_BYTES;
      const HttpResponse answer = http_fetch(request);
      if (answer.status >= 400) {
        throw HttpError(std::to_string(answer.status) + " Error for url: " + url_for_message(manifest_url));
      }
      const Json payload = parse_json_text(answer.body, "更新清单");
      if (!payload.is_object()) throw UpdateManifestError("更新清单格式不正确");
      const UpdateDecision decision = evaluate_update_manifest(PROGRAM_VERSION, payload, manifest_url);
      const std::string message =
          decision.available ? "发现新版本 " + decision.app_version + "，可以更新" : decision.reason;
      const Json& manifest = decision.manifest;
      Json record{
          {"current_version", PROGRAM_VERSION},
          {"manifest_url", manifest_url},
          {"available", decision.available},
          {"latest_version", decision.app_version},
          {"channel_version", decision.channel_version.empty() ? decision.app_version : decision.channel_version},
          {"release_generation", decision.release_generation},
          {"download_url", json_as_text(manifest.value("download_url", Json("")))},
          {"sha256", lower_trimmed(json_as_text(manifest.value("sha256", Json(""))))},
          {"package_path", ""},
          {"message", message}};
      {
        std::lock_guard lock(state_lock);
        state_["update"] = std::move(record);
        log_.say(message);
      }
      _log(message);
    } catch (const std::exception& error) {
      try {
        manifest_url = _update_manifest_url();
      } catch (const std::exception&) {
        if (manifest_url.empty()) manifest_url = DEFAULT_UPDATE_MANIFEST_URL;
      }
      const OperatorMessage shown = operator_message(error);
      const std::string message = "更新检查失败：" + shown.text + "；地址：" + manifest_url;
      {
        std::lock_guard lock(state_lock);
        state_["update"] = Json{{"current_version", PROGRAM_VERSION},
                                {"manifest_url", manifest_url},
                                {"available", false},
                                {"latest_version", ""},
                                {"download_url", ""},
                                {"sha256", ""},
                                {"package_path", ""},
                                {"message", message}};
        log_.say(message);
      }
      _log(message + "：" + error.what(), "warning");  // the raw text, whichever the operator read
    }
  });
}

Json KelmarSorterBridge::install_update() {
  {
    std::lock_guard lock(state_lock);
    if (!json_truthy(state_.read("update").value("available", Json(false)))) {
      return response(false, "没有可安装的新版本，请先检查更新");
    }
  }
  return _start_operation("install_update", [this] {
    Json update;
    {
      std::lock_guard lock(state_lock);
      update = state_.read("update");
    }
    const std::string download_url = json_as_text(update.value("download_url", Json("")));
    const std::string version = json_as_text(update.value("latest_version", Json("")));
    if (trim(download_url).empty() || trim(version).empty()) throw RuntimeError("更新信息不完整，请重新检查更新");
    const std::string expected = lower_trimmed(json_as_text(update.value("sha256", Json(""))));

    const fs::path folder = settings().audit_root / "updates";
    std::error_code ec;
    create_folders(folder);
    // The name is made here from a checked version, so the download stays inside its folder
    // whatever the record holds.
    const fs::path package = folder / path_from_text(update_package_file_name(trim(version)));

    // Downloaded beside the package and renamed over it only when complete: a server that dies
    // half-way leaves no truncated package behind (and keeps an earlier complete one).
    HttpRequest request;
    request.url = download_url;
    request.timeout_seconds = PACKAGE_TIMEOUT_SECONDS;
    request.max_body_bytes = MAX_PACKAGE_BYTES;
    replace_file_atomically(package, [&request](const fs::path& temp) {
      const HttpResponse answer = http_fetch_to_file(request, temp);
      if (answer.status >= 400) {
        throw HttpError(std::to_string(answer.status) + " Error for url: " + url_for_message(request.url));
      }
    });

    if (!expected.empty() && file_sha256(package) != expected) {
      fs::remove(package, ec);
      throw UpdateArchiveError("更新包校验失败，已取消安装");
    }
    const std::string executable_name =
        layout_.installed ? running_executable_name() : std::string(DEVELOPMENT_EXECUTABLE_NAME);
    launch_atomic_update(package, layout_.runtime_root, expected, executable_name, 0, restart_arguments_,
                         restart_environment_);

    const std::string message = "更新包已下载，软件即将关闭并安装";
    {
      std::lock_guard lock(state_lock);
      state_["update"]["package_path"] = path_text(package);
      state_["update"]["message"] = message;
      log_.say(message);
    }
    _log("更新包已下载：" + path_text(package));
    // The installer waits for this process to end. The runner marks the operation finished first,
    // so the page can still show the message; then the process ends without any shutdown work.
    std::thread([desktop = desktop_] {
      desktop->sleep_for(EXIT_DELAY);
      desktop->exit_process(0);
    }).detach();
  });
}

}  // namespace kelmar_sorter
