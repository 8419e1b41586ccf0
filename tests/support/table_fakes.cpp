/*
 * Prepares a test's environment around one JSON file, table.json in the test's temporary folder.
 * SetUp writes the table and a sibling config that names it, then points environment variables at
 * them; TearDown puts PATH and KELMAR_PYTHON back, since the environment belongs to the whole
 * process and would reach later tests. The setters for records and queued actions read the whole
 * file, replace one key and write it back through set_table, so they keep what other calls stored
 * there.
 */
#include "support/table_fakes.hpp"

#include "kelmar_sorter/support/environment.hpp"
#include "kelmar_sorter/support/files.hpp"

namespace kelmar_test {

using kelmar_sorter::Json;
using kelmar_sorter::set_environment_variable;

// The base SetUp comes first because table_file() lies in the folder it creates. PATH is saved
// before use_dws, which builds the new value from saved_path_.
void TableFakeTest::SetUp() {
  TempDirTest::SetUp();
  saved_path_ = kelmar_sorter::environment_variable("PATH").value_or("");
  Json table = Json::object();
  table["fields"] =
      Json::parse(R"([{"fieldId": "f_spu", "fieldName": "款号"}, {"fieldId": "f_img", "fieldName": "款式图"},
    {"fieldId": "f_cat", "fieldName": "品类"}, {"fieldId": "f_path", "fieldName": "平铺图路径"},
    {"fieldId": "f_note", "fieldName": "备注"}])");
  table["records"] = Json::object();
  set_table(table);
  write(
      "razuz/config.json",
      kelmar_sorter::json_dumps(Json::object(
          {{"dingding", {{"workbook_id", " base1 "}, {"table_id", "tbl1"}, {"table_file", table_file().string()}}}})));
  set_environment_variable("FAKE_TABLE", kelmar_sorter::path_text(table_file()));
  set_environment_variable("PYTHONDONTWRITEBYTECODE", "1");
  // The optional keeps an unset variable apart from an empty one, so that TearDown can unset it
  // again.
  saved_python_ = kelmar_sorter::environment_variable("KELMAR_PYTHON");
#ifdef KELMAR_SIBLING_PYTHON
  // No python on this host: the stand-in interpreter answers for the sibling application's helper.
  set_environment_variable("KELMAR_PYTHON", kelmar_test::fakes_dir() + "/" KELMAR_SIBLING_PYTHON);
#endif
  use_dws(true);
}

void TableFakeTest::TearDown() {
  set_environment_variable("PATH", saved_path_);
  if (saved_python_) {
    set_environment_variable("KELMAR_PYTHON", *saved_python_);
  } else {
    kelmar_sorter::unset_environment_variable("KELMAR_PYTHON");
  }
  TempDirTest::TearDown();
}

fs::path TableFakeTest::app_dir() const {
  return fs::path(kelmar_test::tests_dir()) / "fakes/razuz_app";
}

// The test's own PATH without any folder that holds a dws (a real one on the machine must not
// answer a test), with the fake's folder first when the tool is to be found.
void TableFakeTest::use_dws(bool available) {
  // The search starts from saved_path_ and not from the current PATH, so repeated calls do not
  // pile up and use_dws(false) takes the fake out again.
  const char separator = kelmar_sorter::SEARCH_PATH_SEPARATOR;
  std::string path = available ? kelmar_test::fakes_dir() : "";
  std::size_t start = 0;
  // With ':' as separator, "/a:/b" gives "/a" (0 to 2), then "/b" (3 to 5); start becomes 6, past
  // the size of 5, and the loop ends.
  for (std::size_t end; start <= saved_path_.size(); start = end + 1) {
    end = std::min(saved_path_.find(separator, start), saved_path_.size());
    const std::string folder = saved_path_.substr(start, end - start);
    const fs::path base = kelmar_sorter::path_from_text(folder);
    std::error_code ec;
    // An empty entry is dropped, as base / "dws" would then be looked up in the current folder.
    // The error code keeps an unreadable folder from throwing.
    if (folder.empty() || fs::exists(base / "dws", ec) || fs::exists(base / "dws.exe", ec)) continue;
    path += (path.empty() ? "" : std::string(1, separator)) + folder;
  }
  set_environment_variable("PATH", path);
}

Json TableFakeTest::table() const {
  return Json::parse(read_text(table_file()));
}

void TableFakeTest::set_table(const Json& table) {
  write("table.json", kelmar_sorter::json_dumps(table));
}

void TableFakeTest::set_records(const Json& records) {
  Json t = table();
  t["records"] = records;
  set_table(t);
}

// Replaces the actions queued earlier for the same command; those of other commands stay.
void TableFakeTest::queue_dws(const std::string& command, const Json& actions) {
  Json t = table();
  t["behaviour"][command] = actions;
  set_table(t);
}

void TableFakeTest::queue_sibling(const std::string& operation, const Json& actions) {
  Json t = table();
  t["sibling_behaviour"][operation] = actions;
  set_table(t);
}

// extra follows the last key of [paths], so plain keys in it belong to that section unless it
// opens one of its own.
fs::path TableFakeTest::write_config(const std::string& extra) const {
  return write("config.ini", "[paths]\nrazuz_python_app = " + app_dir().string() +
                                 "\nrazuz_config = " + sibling_config().string() +
                                 "\nqueue_env = queue.env\nlocal_index = index.xlsx\naudit_root = audit\n" + extra);
}

}  // namespace kelmar_test
