// A fake catalog table shared by the fake `dws` tool and the fake sibling application folder
// (tests/fakes): both read and write one JSON table file, so a write through one is seen by the
// other. The fixture puts the fake dws first on PATH (or hides it) for the test's process, and on a
// host without python names the stand-in interpreter (tests/fakes/razuz_python.cpp) in KELMAR_PYTHON.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "kelmar_sorter/support/json_text.hpp"
#include "support/test_support.hpp"

namespace kelmar_test {

class TableFakeTest : public TempDirTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Table columns: 款号 (f_spu), 款式图 (f_img), 品类 (f_cat), 平铺图路径 (f_path), 备注 (f_note).
  void set_records(const kelmar_sorter::Json& records);
  kelmar_sorter::Json table() const;
  void set_table(const kelmar_sorter::Json& table);
  // Queues actions for a dws command ("aitable record update", ...) or a sibling operation.
  void queue_dws(const std::string& command, const kelmar_sorter::Json& actions);
  void queue_sibling(const std::string& operation, const kelmar_sorter::Json& actions);
  void use_dws(bool available);

  fs::path table_file() const { return dir() / "table.json"; }
  fs::path app_dir() const;
  fs::path sibling_config() const { return dir() / "razuz" / "config.json"; }
  // A settings file for the program naming the fakes; extra INI text is appended.
  fs::path write_config(const std::string& extra = "") const;

 private:
  std::string saved_path_;
  std::optional<std::string> saved_python_;
};

}  // namespace kelmar_test
