// Shared pieces of the bridge tests: a configuration naming the fake table peers (fake dws on a
// test PATH, the fake sibling application folder) and a loopback coordinator with scripted
// answers, a desktop whose choosers answer from a script, a bridge built in a private runtime
// root, and the text entry as a test calls it.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/webui/bridge/bridge.hpp"
#include "support/table_fakes.hpp"

namespace kelmar_sorter {

// The one test-only door into the bridge's guarded fields (declared a friend by the bridge).
struct BridgeInternals {
  static void edit_state(KelmarSorterBridge& bridge, const std::function<void(Json&)>& edit);
  static void set_plan(KelmarSorterBridge& bridge, std::optional<TaskPlan> plan);
  // The whole state written anew, none of its keys copied from an earlier answer.
  static Json fresh_state(KelmarSorterBridge& bridge);
};

}  // namespace kelmar_sorter

namespace kelmar_test {

using kelmar_sorter::Json;
// Paths as texts and back in UTF-8: a path's string() and a narrow literal go through the ANSI
// code page on Windows.
using kelmar_sorter::path_from_text;
using kelmar_sorter::path_text;

class ScriptedDesktop : public kelmar_sorter::DesktopServices {
 public:
  bool window = true;
  std::deque<std::vector<std::string>> window_answers;  // empty deque: cancel
  bool window_fails = false;
  std::vector<kelmar_sorter::ChooserRequest> requests;
  std::vector<kelmar_sorter::ChooserRequest> fallback_requests;

  bool window_exists() const override { return window; }
  std::vector<std::string> window_choose(const kelmar_sorter::ChooserRequest& request) override;
  std::vector<std::string> fallback_choose(const kelmar_sorter::ChooserRequest& request) override;
  void open_path(const std::filesystem::path&) override {}
  kelmar_sorter::SystemTime now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::milliseconds) override {}
  // Ending the process is recorded (from the exit timer's thread), never done.
  void exit_process(int code) override {
    std::lock_guard lock(exits_mutex);
    exits.push_back(code);
  }
  std::vector<int> exit_codes() const {
    std::lock_guard lock(exits_mutex);
    return exits;
  }

 private:
  mutable std::mutex exits_mutex;
  std::vector<int> exits;
};

class BridgeTest : public TableFakeTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The coordinator's answers, by endpoint ("snapshot", "unfinished-style").
  void coordinator_answer(const std::string& endpoint, HttpReply reply);
  std::vector<std::string> coordinator_calls() const;

  // A bridge over write_config() (or `config`), in development mode rooted at dir()/runtime.
  kelmar_sorter::KelmarSorterBridge& make_bridge(bool auto_start = false, std::optional<fs::path> config = {});
  kelmar_sorter::KelmarSorterBridge& bridge() { return *bridge_; }
  Json call(const std::string& name, const Json& args = Json::array());
  Json state() { return call("get_state"); }
  // Polls until no operation runs; fails the test after 30 s.
  Json wait_idle();
  std::vector<std::string> log_messages();

  fs::path audit() const { return dir() / "audit"; }

  std::shared_ptr<ScriptedDesktop> desktop_ = std::make_shared<ScriptedDesktop>();
  std::unique_ptr<LoopbackHttpServer> coordinator_;
  std::chrono::milliseconds precache_min_interval_ = std::chrono::seconds(60);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<HttpReply>> answers_;
  std::vector<std::string> calls_;
  std::unique_ptr<kelmar_sorter::KelmarSorterBridge> bridge_;
};

}  // namespace kelmar_test
