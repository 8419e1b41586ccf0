#include "support/table_fakes.hpp"

namespace kelmar_test {

using kelmar_sorter::Json;

void TableFakeTest::SetUp() {
  TempDirTest::SetUp();
  const char* path = std::getenv("PATH");
  saved_path_ = path ? path : "";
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
  ::setenv("FAKE_TABLE", table_file().c_str(), 1);
  ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  use_dws(true);
}

void TableFakeTest::TearDown() {
  ::setenv("PATH", saved_path_.c_str(), 1);
  TempDirTest::TearDown();
}

fs::path TableFakeTest::app_dir() const {
  return fs::path(kelmar_test::tests_dir()) / "fakes/razuz_app";
}

void TableFakeTest::use_dws(bool available) {
  const std::string system = "/usr/bin:/bin";
  const std::string path = available ? kelmar_test::tests_dir() + "/fakes:" + system : system;
  ::setenv("PATH", path.c_str(), 1);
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

fs::path TableFakeTest::write_config(const std::string& extra) const {
  return write("config.ini", "[paths]\nrazuz_python_app = " + app_dir().string() +
                                 "\nrazuz_config = " + sibling_config().string() +
                                 "\nqueue_env = queue.env\nlocal_index = index.xlsx\naudit_root = audit\n" + extra);
}

}  // namespace kelmar_test
