// The edits of the settings file: only the values set change, everything else stays as written.
#include "kelmar_sorter/app/config_file_edit.hpp"

#include <gtest/gtest.h>

namespace kelmar_test {
namespace {

using kelmar_sorter::IniAssignment;
using kelmar_sorter::set_ini_values;

// Compares the whole output text, so a lost comment, a moved blank line or a changed line ending
// fails a case just as a wrong value does.
TEST(ConfigFileEdit, ChangesOnlyTheValuesItSets) {
  struct Case {
    std::string name, text;
    std::vector<IniAssignment> assignments;
    std::string expected;
  };
  // The expected texts also fix some side effects: a leading byte order mark is dropped, a
  // replaced line takes the assignment's spelling and " = " in place of "Audit_Root:", a new
  // option goes before the blank line that ends its section, and a text without a final newline
  // gains one before the appended section.
  const std::vector<Case> cases{
      {"replace keeps comments, unknown keys and order",
       "\xEF\xBB\xBF# operator notes\n[paths]\n; the share\naudit_root = old\nmine = kept\n\n[layout]\nreview_folder = "
       "x\n",
       {{"paths", "audit_root", "D:/new"}},
       "# operator notes\n[paths]\n; the share\naudit_root = D:/new\nmine = kept\n\n[layout]\nreview_folder = x\n"},
      {"option names match in any case; continuation lines go with the old value",
       "[paths]\nAudit_Root: a\n  continued\nnext = 1\n",
       {{"paths", "audit_root", "b"}},
       "[paths]\naudit_root = b\nnext = 1\n"},
      {"missing option is added at the end of its section",
       "[paths]\naudit_root = a\n\n# about layout\n[layout]\n",
       {{"paths", "queue_env", "q.env"}},
       "[paths]\naudit_root = a\nqueue_env = q.env\n\n# about layout\n[layout]\n"},
      {"missing section is appended",
       "[layout]\nx = 1",
       {{"paths", "local_index", "i.xlsx"}},
       "[layout]\nx = 1\n\n[paths]\nlocal_index = i.xlsx\n"},
      {"windows line endings stay",
       "[paths]\r\naudit_root = a\r\n",
       {{"paths", "audit_root", "b"}},
       "[paths]\r\naudit_root = b\r\n"},
  };
  for (const auto& c : cases) {
    // Names the failing case; EXPECT_EQ lets the remaining cases run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set_ini_values(c.text, c.assignments), c.expected);
  }
}

}  // namespace
}  // namespace kelmar_test
