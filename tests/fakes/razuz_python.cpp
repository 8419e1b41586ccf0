// A stand-in for the Python interpreter that runs the sibling tool's helper, for hosts without one
// (the Windows build under Wine). The program starts it as it starts python:
//   razuz_python -c <helper script> <application folder> <configuration file>
// The script is not read: this program speaks the helper's line protocol itself (one JSON request
// per line in, one JSON answer per line out) and behaves as the helper does with the fake
// application folder tests/fakes/razuz_app loaded, against the same JSON table file, so that one
// set of tests holds with either. Keep the two in step.
//
// What the program can observe is kept: answers {"ok": true, "result": ...} or {"ok": false,
// "kind": <Python exception name>, "error": <its text>}, the table file's "sibling_calls" log and
// popped "sibling_behaviour" actions, the client's noise line on standard error (the helper moves
// everything but answers there), and a crash's status 7 with its last standard error line.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_values.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/json_text.hpp"
#include "kelmar_sorter/support/program.hpp"

namespace {

using kelmar_fakes::one_line;
using kelmar_fakes::truthy;
using kelmar_sorter::Json;
namespace fs = std::filesystem;

// A failure answered as Python names it: the exception's class and its str().
struct PythonError : std::runtime_error {
  PythonError(std::string kind, const std::string& message) : std::runtime_error(message), kind(std::move(kind)) {}
  std::string kind;
};

// Python's str() of a JSON value, for the values the fake meets (strings, numbers, booleans).
std::string python_str(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  return one_line(value);
}

// str(KeyError(key)) is the key's repr.
PythonError key_error(const std::string& key) {
  return PythonError("KeyError", "'" + key + "'");
}

const Json& item(const Json& object, const std::string& key) {
  if (!object.is_object() || !object.contains(key)) throw key_error(key);
  return object.at(key);
}

std::string stripped(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

class Helper {
 public:
  explicit Helper(fs::path config_file) : config_file_(std::move(config_file)) {}

  Json handle(const Json& request) {
    const Json op = request.is_object() ? request.value("op", Json()) : Json();
    if (op == "load_settings") {
      const Json& group = dingding();
      const auto text = [&](const char* name) {
        const Json value = group.is_object() ? group.value(name, Json()) : Json();
        return value.is_null() ? "" : stripped(python_str(value));
      };
      return Json{{"workbook_id", text("workbook_id")}, {"table_id", text("table_id")}};
    }
    if (op == "read_record") return read_record(item(request, "record_id").get<std::string>());
    if (op == "update_record")
      return update_record(item(request, "record_id").get<std::string>(), item(request, "fields"));
    if (op == "read_sheet_all") return read_sheet_all();
    throw PythonError("ValueError",
                      "unknown operation: " + (op.is_string() ? "'" + op.get<std::string>() + "'" : python_str(op)));
  }

 private:
  const Json& dingding() {
    if (!settings_) settings_ = kelmar_sorter::read_json_file(config_file_).value("dingding", Json::object());
    return *settings_;
  }

  // The client is made on its first use, and says so on the output the helper moved to stderr.
  const fs::path& table_file() {
    if (!table_file_) {
      table_file_ = kelmar_sorter::path_from_text(item(dingding(), "table_file").get<std::string>());
      std::cerr << "client ready (this line must not reach the protocol)\n" << std::flush;
    }
    return *table_file_;
  }

  Json load() { return kelmar_sorter::read_json_file(table_file()); }
  void save(const Json& table) { kelmar_sorter::write_json_file(table_file(), table); }

  // Logs the operation, pops its next scripted action and saves the table before acting on it.
  Json act(Json& table, const std::string& op) {
    table["sibling_calls"].push_back(op);
    Json action = Json::object();
    if (table.contains("sibling_behaviour") && table["sibling_behaviour"].contains(op)) {
      Json& actions = table["sibling_behaviour"][op];
      if (truthy(&actions)) {
        action = actions.front();
        actions.erase(actions.begin());
      }
    }
    save(table);
    if (truthy(action.contains("crash") ? &action["crash"] : nullptr)) {
      std::cerr << "fatal: helper crashed\n" << std::flush;
      std::_Exit(7);
    }
    if (truthy(action.contains("error") ? &action["error"] : nullptr))
      throw PythonError("RuntimeError", python_str(action["error"]));
    return action;
  }

  Json read_record(const std::string& record_id) {
    Json table = load();
    const Json action = act(table, "read");
    if (action.contains("result")) return action["result"];
    if (!table["records"].contains(record_id)) throw key_error("record not found: " + record_id);
    return Json{{"fields", table["records"][record_id]}};
  }

  Json update_record(const std::string& record_id, const Json& fields) {
    Json table = load();
    act(table, "update");
    table = load();
    Json& record = table["records"][record_id];
    if (record.is_null()) throw key_error(record_id);
    for (const auto& [name, value] : fields.items()) record[name] = value;
    save(table);
    return Json{{"ok", true}};
  }

  Json read_sheet_all() {
    Json table = load();
    act(table, "read_all");
    Json rows = Json::array();
    for (const auto& [record_id, row] : table["records"].items()) {
      Json copy = row;
      copy["__record_id"] = record_id;
      rows.push_back(std::move(copy));
    }
    for (const auto& extra : table.value("extra_rows", Json::array())) rows.push_back(extra);
    return Json{{"rows", rows}};
  }

  fs::path config_file_;
  std::optional<Json> settings_;
  std::optional<fs::path> table_file_;
};

int run(const std::vector<std::string>& args) {
  // python -c <script> <application folder> <configuration file>
  if (args.size() < 4 || args[0] != "-c") {
    std::cerr << "usage: razuz_python -c <script> <application folder> <configuration file>\n";
    return 2;
  }
  Helper helper(kelmar_sorter::path_from_text(args[3]));
  for (std::string line; std::getline(std::cin, line);) {
    if (stripped(line).empty()) continue;
    Json answer;
    try {
      answer = {{"ok", true}, {"result", helper.handle(Json::parse(line))}};
    } catch (const PythonError& error) {
      answer = {{"ok", false}, {"kind", error.kind}, {"error", error.what()}};
    } catch (const Json::parse_error& error) {
      answer = {{"ok", false}, {"kind", "JSONDecodeError"}, {"error", error.what()}};
    } catch (const std::exception& error) {
      answer = {{"ok", false}, {"kind", "Exception"}, {"error", error.what()}};
    }
    std::cout << one_line(answer) << "\n" << std::flush;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run(kelmar_sorter::program_arguments(argc, argv));
}
