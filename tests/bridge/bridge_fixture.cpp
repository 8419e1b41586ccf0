/*
 * Backs the bridge tests with a scripted environment. SetUp starts a loopback coordinator and
 * writes its address into queue.env, and make_bridge then builds a bridge over that configuration,
 * the private runtime folder and the shared desktop. Tests speak to the bridge in JSON text
 * through call, and wait_idle polls the state until a started operation has ended. The
 * coordinator's handler and the test share the scripted answers and the call list under one mutex.
 */
#include "bridge/bridge_fixture.hpp"

#include <thread>

#include "kelmar_sorter/support/errors.hpp"

namespace kelmar_sorter {

void BridgeInternals::edit_state(KelmarSorterBridge& bridge, const std::function<void(Json&)>& edit) {
  std::lock_guard lock(bridge.state_lock);
  // The typed records are edited as the page sees them.
  bridge.state_["writeback"] = bridge.writeback_.to_json();
  bridge.state_["undo"] = bridge.undo_.to_json();
  const Json steps = bridge.steps_.to_json();
  // The step fields sit at the top level of the state, so they are laid in key by key. The same
  // list of keys, taken before the edit, clears them again below.
  for (const auto& [key, value] : steps.items()) bridge.state_[key] = value;
  bridge.state_.edit_all(edit);
  bridge.steps_ = StepsRecord::from_json(bridge.state_.record());
  bridge.writeback_ = WritebackRecord::from_json(bridge.state_.read("writeback"));
  bridge.undo_ = UndoRecord::from_json(bridge.state_.read("undo"));
  // Nulled only after the typed records were parsed back, since these entries are what the records
  // are read from.
  bridge.state_["writeback"] = nullptr;
  bridge.state_["undo"] = nullptr;
  for (const auto& [key, value] : steps.items()) bridge.state_[key] = nullptr;
  bridge.match_.photos_edited(KelmarSorterBridge::_matched_photo_keys(bridge.match_.photos()));
}

Json BridgeInternals::fresh_state(KelmarSorterBridge& bridge) {
  std::lock_guard lock(bridge.state_lock);
  bridge.state_.forget_texts();
  return bridge.get_state();
}

void BridgeInternals::set_plan(KelmarSorterBridge& bridge, std::optional<TaskPlan> plan) {
  std::lock_guard lock(bridge.state_lock);
  bridge.plan_ = std::move(plan);
}

}  // namespace kelmar_sorter

namespace kelmar_test {

std::vector<std::string> ScriptedDesktop::window_choose(const kelmar_sorter::ChooserRequest& request) {
  // Recorded before the failure check, so a test can inspect the request even when the chooser
  // throws. A throw leaves the queued answers unused.
  requests.push_back(request);
  if (window_fails) throw kelmar_sorter::RuntimeError("chooser broke");
  if (window_answers.empty()) return {};
  auto answer = window_answers.front();
  window_answers.pop_front();
  return answer;
}

std::vector<std::string> ScriptedDesktop::fallback_choose(const kelmar_sorter::ChooserRequest& request) {
  fallback_requests.push_back(request);
  throw kelmar_sorter::RuntimeError("no native dialog");
}

void BridgeTest::SetUp() {
  TableFakeTest::SetUp();
  coordinator_ = std::make_unique<LoopbackHttpServer>([this](const HttpExchange& exchange) {
    const std::string endpoint =
        exchange.target.find("unfinished-style") != std::string::npos ? "unfinished-style" : "snapshot";
    std::lock_guard lock(mutex_);
    calls_.push_back(endpoint);
    auto& queue = answers_[endpoint];
    if (queue.empty()) return HttpReply(500, "no answer scripted");
    HttpReply reply = queue.front();
    // The last reply stays in the queue and answers each further request, so one scripted answer
    // serves repeated reads.
    if (queue.size() > 1) queue.pop_front();
    return reply;
  });
  write("queue.env", "RAZUZ_COORDINATOR_URL=" + coordinator_->base_url() + "\nRAZUZ_QUEUE_TOKEN=t\n");
  fs::create_directories(dir() / "runtime");
}

void BridgeTest::TearDown() {
  bridge_.reset();
  coordinator_.reset();
  TableFakeTest::TearDown();
}

void BridgeTest::coordinator_answer(const std::string& endpoint, HttpReply reply) {
  std::lock_guard lock(mutex_);
  answers_[endpoint].clear();
  answers_[endpoint].push_back(std::move(reply));
}

std::vector<std::string> BridgeTest::coordinator_calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

kelmar_sorter::KelmarSorterBridge& BridgeTest::make_bridge(bool auto_start, std::optional<fs::path> config) {
  kelmar_sorter::BridgeOptions options;
  options.auto_start = auto_start;
  options.config_path = config ? *config : write_config();
  options.layout = kelmar_sorter::RuntimeLayout{false, dir() / "runtime", dir() / "runtime"};
  options.working_folder = dir() / "runtime";
  options.desktop = desktop_;
  options.precache_min_interval = precache_min_interval_;
  // Destroys the old bridge first. Assignment alone would build the new one while the old still
  // lived on the same runtime folder.
  bridge_.reset();
  bridge_ = std::make_unique<kelmar_sorter::KelmarSorterBridge>(std::move(options));
  return *bridge_;
}

Json BridgeTest::call(const std::string& name, const Json& args) {
  return Json::parse(bridge_->call(name, args.dump()));
}

Json BridgeTest::wait_idle() {
  for (int i = 0; i < 3000; ++i) {
    Json current = state();
    // Both signs must clear: the busy flag in the state and the bridge's own record of a running
    // operation.
    if (!current["busy"].get<bool>() && !bridge_->operation_running()) return current;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the operation did not end";
  return state();
}

std::vector<std::string> BridgeTest::log_messages() {
  std::vector<std::string> out;
  const Json current = state();
  for (const auto& entry : current["logs"]) out.push_back(entry["message"].get<std::string>());
  return out;
}

}  // namespace kelmar_test
