// run_python, the tests' way to Debian's python, behaves alike on both hosts: on Linux it starts
// python itself, under Wine it asks tests/windows/python_service.py on the Linux side.
#include <gtest/gtest-spi.h>

#include <cctype>

#include "kelmar_sorter/support/files.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter {
namespace {

class PythonReference : public kelmar_test::TempDirTest {};

TEST_F(PythonReference, ArgumentsFilesAndOutputPassUnchanged) {
  const fs::path file = dir() / path_from_text("款号 目录") / path_from_text("说明.txt");
  fs::create_directories(file.parent_path());
  write_file_bytes(file, "内容\n第二行");
  const std::string code =
      "import sys\nsys.stdout.write(sys.argv[1] + '|' + open(sys.argv[2], encoding='utf-8').read() + '\\n')";
  // The folder's text as the program writes it; on Windows also with the other slash and the
  // drive letter in lower case, as texts typed by a person or read from a table come.
  std::vector<std::string> forms = {path_text(file)};
#ifdef _WIN32
  std::string other = path_text(file);
  for (char& c : other) c = c == '\\' ? '/' : c;
  other[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(other[0])));
  forms.push_back(other);
#endif
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    EXPECT_EQ(kelmar_test::run_python(code, {"值 \"a b\" ' $x", form}), "值 \"a b\" ' $x|内容\n第二行\n");
  }
  // And back: a file python writes is where the program looks for it.
  kelmar_test::run_python("import sys\nopen(sys.argv[1], 'w', encoding='utf-8').write('由 python 写')",
                          {path_text(file.parent_path() / "back.txt")});
  EXPECT_EQ(read_file_bytes(file.parent_path() / "back.txt"), "由 python 写");
}

TEST_F(PythonReference, AFailingCallFailsTheTestWithPythonsError) {
  std::string out;
  EXPECT_NONFATAL_FAILURE(
      out = kelmar_test::run_python("import sys\nprint('partial')\nsys.stderr.write('没有这个款号')\nsys.exit(3)"),
      "没有这个款号");
  EXPECT_EQ(out, "partial\n");  // what python wrote before it failed, as on Linux
}

}  // namespace
}  // namespace kelmar_sorter
