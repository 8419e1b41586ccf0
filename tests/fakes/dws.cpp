// A stand-in for the `dws` command-line tool, backed by a JSON table file named by FAKE_TABLE. One
// source built for each host (dws, dws.exe), so that the program finds it on PATH the way it finds
// the real tool, on Linux as under Wine.
// The table: {"fields": [{"fieldId", "fieldName"}], "records": {record id: {column name: value}},
// "behaviour": {command: [actions...]}, "calls": [...]}. Each call of a command pops its next action
// (when any): {"exit": N, "stderr": T}, {"stdout": raw text}, {"payload": object}, {"sleep": S}.
#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_values.hpp"
#include "kelmar_sorter/support/environment.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/json_text.hpp"
#include "kelmar_sorter/support/program.hpp"

namespace {

using kelmar_fakes::one_line;
using kelmar_fakes::truthy;
using kelmar_sorter::Json;
namespace fs = std::filesystem;

// Empty pieces are kept: n separators give n + 1 parts, and an empty text gives one empty part.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
    parts.push_back(text.substr(start, at - start));
  parts.push_back(text.substr(start));
  return parts;
}

// Runs one command and returns the exit status. The call is logged and its scripted action taken
// and saved first; an action with an exit status, raw text or a payload then answers for the
// command, otherwise the table itself does.
int run(const std::vector<std::string>& args) {
  const fs::path path = kelmar_sorter::path_from_text(kelmar_sorter::environment_variable("FAKE_TABLE").value());
  Json table = kelmar_sorter::read_json_file(path);
  table["calls"].push_back(args);
  // Gives the argument after the first occurrence of the name, or nothing when the name is absent
  // or stands last.
  const auto opt = [&](const std::string& name) -> std::optional<std::string> {
    const auto at = std::find(args.begin(), args.end(), name);
    if (at == args.end() || at + 1 == args.end()) return std::nullopt;
    return *(at + 1);
  };
  std::string command;
  // The first three words form the key of the behaviour table, such as "aitable record get";
  // shorter command lines use what they have.
  for (std::size_t i = 0; i < std::min<std::size_t>(3, args.size()); ++i) command += (i ? " " : "") + args[i];
  Json action = Json::object();
  if (table.contains("behaviour") && table["behaviour"].contains(command) && !table["behaviour"][command].empty()) {
    // A reference, so that removing the action changes the table that is saved below and the next
    // call gets the next one.
    Json& actions = table["behaviour"][command];
    action = actions.front();
    actions.erase(actions.begin());
  }
  // Looked up while the caller is still waiting, because the caller may delete the file once the
  // command ends.
  if (!table.contains("records_file") && opt("--records-file"))
    table["records_file_seen"] = fs::exists(kelmar_sorter::path_from_text(*opt("--records-file")));
  // Saved before any sleep or failure: a call killed by a timeout is still counted, and its action
  // is not served again.
  kelmar_sorter::write_json_file(path, table);

  // A sleep only delays; the call then goes on to its other keys or to the normal answer.
  if (truthy(action.contains("sleep") ? &action["sleep"] : nullptr))
    std::this_thread::sleep_for(std::chrono::duration<double>(action["sleep"].get<double>()));
  // An exit status takes precedence over the other answers, and its stdout is printed with it.
  // Nothing is read from or written to the records.
  if (action.contains("exit")) {
    std::cerr << action.value("stderr", "");
    std::cout << action.value("stdout", "");
    return action["exit"].get<int>();
  }
  if (action.contains("stdout")) {
    std::cout << action["stdout"].get<std::string>();
    return 0;
  }
  if (action.contains("payload")) {
    std::cout << one_line(action["payload"]) << "\n";
    return 0;
  }

  // Records are stored under column names while the command line speaks field ids, so both
  // directions are needed.
  Json ids = Json::object(), names = Json::object();
  for (const auto& field : table["fields"]) {
    ids[field["fieldName"].get<std::string>()] = field["fieldId"];
    names[field["fieldId"].get<std::string>()] = field["fieldName"];
  }
  Json& records = table["records"];
  const auto as_record = [&](const std::string& id) {
    Json cells = Json::object();
    // A column missing from the field list keeps its own name as the key.
    for (const auto& [name, value] : records.at(id).items()) cells[ids.value(name, name)] = value;
    return Json{{"recordId", id}, {"cells", cells}};
  };

  Json out;
  if (command == "aitable field list") {
    out = {{"success", true}, {"data", {{"fields", table["fields"]}}}};
  } else if (command == "aitable record get") {
    Json rows = Json::array();
    // Unknown ids are left out without an error, so the caller has to notice what is missing.
    for (const auto& id : split(opt("--record-ids").value(), ','))
      if (records.contains(id)) rows.push_back(as_record(id));
    out = {{"data", {{"records", rows}}}};
  } else if (command == "aitable record update") {
    std::string text;
    if (const auto given = opt("--records")) {
      text = *given;
    } else {
      const auto read = kelmar_sorter::read_json_file(kelmar_sorter::path_from_text(opt("--records-file").value()));
      text = read.dump();
    }
    // An unknown record or field id throws here, before the save below, so a bad batch changes
    // nothing on disk.
    for (const auto& item : Json::parse(text))
      for (const auto& [field, value] : item["cells"].items())
        records.at(item["recordId"].get<std::string>())[names.at(field).get<std::string>()] = value;
    // Only the records are replaced in a new read of the file; its other keys stay as they are on
    // disk.
    Json saved = kelmar_sorter::read_json_file(path);
    saved["records"] = records;
    kelmar_sorter::write_json_file(path, saved);
    out = {{"success", true}};
  } else if (command == "aitable record list") {
    const Json filter = Json::parse(opt("--filters").value());
    // The first operand names the field that must be filled; the loop below requires the fields of
    // all later operands to be empty.
    const Json spu_id = filter["operands"][0]["operands"][0];
    Json rows = Json::array();
    for (const auto& [id, unused] : records.items()) {
      const Json record = as_record(id);
      const Json& cells = record["cells"];
      const auto cell = [&](const Json& field) {
        const std::string key = field.get<std::string>();
        // The key is checked first because indexing a constant object with a missing key is
        // undefined; a missing cell is passed on as null.
        return cells.contains(key) ? &cells[key] : nullptr;
      };
      // A path of three spaces counts as filled, so such a row is not returned.
      bool wanted = truthy(cell(spu_id));
      for (std::size_t i = 1; wanted && i < filter["operands"].size(); ++i)
        wanted = !truthy(cell(filter["operands"][i]["operands"][0]));
      if (wanted) rows.push_back(record);
    }
    out = {{"data", {{"records", rows}}}};
  } else {
    std::cerr << "unknown command";
    return 3;
  }
  std::cout << one_line(out) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(kelmar_sorter::program_arguments(argc, argv));
  } catch (const std::exception& error) {
    // Bad arguments or an unreadable table end as a message and status 1, which the calling
    // program sees as a failed command.
    std::cerr << "dws (fake): " << error.what() << "\n";
    return 1;
  }
}
