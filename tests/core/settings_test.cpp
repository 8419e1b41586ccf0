/*
 * Small INI files are written to a temporary folder and loaded to fix the defaults, limits, path
 * rules and refusals of load_settings. Most cases start from one shared [paths] block and append
 * or replace a few lines. Out-of-range numbers are pulled to the nearest limit, but text that is
 * not a number is refused.
 */
#include "kelmar_sorter/settings/settings.hpp"

#include "kelmar_sorter/support/environment.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter {
namespace {

const char* const kPaths =
    "[paths]\n"
    "razuz_python_app = app\n"
    "razuz_config = app/config.ini\n"
    "queue_env = queue.env\n"
    "local_index = index.xlsx\n"
    "audit_root = audit\n";

class SettingsTest : public kelmar_test::TempDirTest {};

TEST_F(SettingsTest, DefaultsAndRelativePaths) {
  // The file sits in a subfolder to show that relative paths start from the config file's folder,
  // not from the working directory.
  const auto path = write("conf/config.ini", kPaths);
  const AppSettings s = load_settings(path);
  EXPECT_EQ(s.razuz_config, dir() / "conf/app/config.ini");
  EXPECT_EQ(s.audit_root, dir() / "conf/audit");
  // Not set in the file: it is derived from audit_root, so moving the audit folder moves the
  // downloads as well.
  EXPECT_EQ(s.style_download_root, dir() / "conf/audit/style-images");
  EXPECT_EQ(s.review_folder, "送审图");
  EXPECT_EQ(s.spu_field, "款号");
  EXPECT_FALSE(s.writeback_enabled);
  EXPECT_EQ(s.writeback_max_batch, 30);
  EXPECT_EQ(s.writeback_path_field_candidates,
            (std::vector<std::string>{"平铺图路径", "排版路径", "内页排版路径", "送审图路径", "图片路径", "路径"}));
  EXPECT_TRUE(s.vision_enabled);
  EXPECT_DOUBLE_EQ(s.vision_min_confidence, 0.72);
  EXPECT_EQ(s.vision_timeout_seconds, 120);
}

TEST_F(SettingsTest, ClampsAndDerivedCandidates) {
  // Pairs the lines added after kPaths with a check of the one or two settings they affect.
  struct Case {
    std::string extra;
    std::function<void(const AppSettings&)> check;
  };
  // A batch of 0 rises to 1 and 500 falls to 30. A blank review_folder returns to its default,
  // while a blank path_field stays blank. A path_field that is set goes ahead of the six built-in
  // candidates, making seven.
  const std::vector<Case> cases = {
      {"[writeback]\nmax_batch = 0\n", [](const AppSettings& s) { EXPECT_EQ(s.writeback_max_batch, 1); }},
      {"[writeback]\nmax_batch = 500\n", [](const AppSettings& s) { EXPECT_EQ(s.writeback_max_batch, 30); }},
      {"[writeback]\nmanifest_ttl_minutes = 0\n", [](const AppSettings& s) { EXPECT_EQ(s.writeback_ttl_minutes, 1); }},
      {"[vision]\ntimeout_seconds = 3\n", [](const AppSettings& s) { EXPECT_EQ(s.vision_timeout_seconds, 10); }},
      {"[vision]\nmin_confidence = 1.7\n",
       [](const AppSettings& s) { EXPECT_DOUBLE_EQ(s.vision_min_confidence, 1.0); }},
      {"[layout]\nreview_folder =\n", [](const AppSettings& s) { EXPECT_EQ(s.review_folder, "送审图"); }},
      {"[writeback]\nENABLED = On\nallowed_fields = a, ,b,a,\n",
       [](const AppSettings& s) {
         EXPECT_TRUE(s.writeback_enabled);
         // Blank items are dropped but repeats are kept, in file order.
         EXPECT_EQ(s.writeback_allowed_fields, (std::vector<std::string>{"a", "b", "a"}));
       }},
      {"[writeback]\npath_field = 路径2\n",
       [](const AppSettings& s) {
         // Stops this check before the indexing below if the list has the wrong length.
         ASSERT_EQ(s.writeback_path_field_candidates.size(), 7u);
         EXPECT_EQ(s.writeback_path_field_candidates[0], "路径2");
         EXPECT_EQ(s.writeback_path_field_candidates[1], "平铺图路径");
       }},
      {"[writeback]\npath_field =\n",
       [](const AppSettings& s) {
         EXPECT_EQ(s.writeback_path_field, "");
         EXPECT_EQ(s.writeback_path_field_candidates.size(), 6u);
       }},
      {"[DEFAULT]\nspu = 默认款号\n[fields]\ncategory: 类目 ; kept\n",
       [](const AppSettings& s) {
         // Keys under [DEFAULT] fill in for sections that do not set them, here [fields].
         EXPECT_EQ(s.spu_field, "默认款号");
         // A semicolon after a value is part of the value, not the start of a comment.
         EXPECT_EQ(s.category_field, "类目 ; kept");
       }},
      {"[layout]\ntarget_root = first\n    second line\n",
       [](const AppSettings& s) { EXPECT_EQ(s.target_root, "first\nsecond line"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    c.check(load_settings(write("config.ini", std::string(kPaths) + c.extra)));
  }
}

TEST_F(SettingsTest, ByteOrderMarkReadsTheSame) {
  const AppSettings plain = load_settings(write("a/config.ini", kPaths));
  // Written to the same path as the plain file, since queue_env is resolved against the config's
  // folder and would otherwise differ for that reason alone.
  const AppSettings bom = load_settings(write("a/config.ini", "\xEF\xBB\xBF" + std::string(kPaths)));
  EXPECT_EQ(plain.queue_env, bom.queue_env);
}

TEST_F(SettingsTest, EnvironmentReferencesInPaths) {
  set_environment_variable("KELMAR_TEST_ROOT", path_text(dir() / "elsewhere"));
  // Makes sure the name really is undefined, whatever environment the tests were started with.
  unset_environment_variable("KELMAR_NOT_DEFINED");
  struct Case {
    std::string value;
    fs::path expected;
  };
  // The percent form ignores case. An undefined name stays as written, doubled signs give one, and
  // single quotes stop expansion but remain in the path. An empty value means the config's own
  // folder, and dot segments are folded away.
  const std::vector<Case> cases = {
      {"%KELMAR_TEST_ROOT%/audit", dir() / "elsewhere/audit"},
      {"%kelmar_test_root%/x", dir() / "elsewhere/x"},
      {"${KELMAR_TEST_ROOT}/y", dir() / "elsewhere/y"},
      {"$KELMAR_TEST_ROOT/z", dir() / "elsewhere/z"},
      {"%KELMAR_NOT_DEFINED%/audit", dir() / "%KELMAR_NOT_DEFINED%/audit"},
      {"a%%b$$c", dir() / "a%b$c"},
      {"'$KELMAR_TEST_ROOT'", dir() / "'$KELMAR_TEST_ROOT'"},
      {"plain", dir() / "plain"},
      {"", dir()},
      {"sub/../other/./x", dir() / "other/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // 18 is the length of "audit_root = audit", so the line feed after it survives and the value
    // under test takes the place of audit.
    const std::string text =
        std::string(kPaths).replace(std::string(kPaths).find("audit_root = audit"), 18, "audit_root = " + c.value);
    EXPECT_EQ(load_settings(write("config.ini", text)).audit_root, c.expected);
  }
}

TEST_F(SettingsTest, RefusalsNameTheProblem) {
  struct Case {
    std::string text;
    std::string needle;
  };
  // Key names ignore case, so AUDIT_ROOT repeats audit_root and is reported in lower case. The
  // fifth case cuts the block just before audit_root to leave that key out. A number must use up
  // its whole text: 0.7x is refused, not read as 0.7.
  const std::vector<Case> cases = {
      {std::string(kPaths) + "[paths]\n", "重复的节"},
      {std::string(kPaths) + "AUDIT_ROOT = again\n", "重复的键 audit_root"},
      {std::string(kPaths) + "just some words\n", "第 7 行"},
      {"[layout]\ntarget_root = x\n", "[paths]"},
      {std::string(kPaths).substr(0, std::string(kPaths).find("audit_root")), "[paths] audit_root"},
      {std::string(kPaths) + "[writeback]\nmax_batch = ten\n", "[writeback] max_batch"},
      {std::string(kPaths) + "[writeback]\nenabled = maybe\n", "[writeback] enabled"},
      {std::string(kPaths) + "[vision]\nmin_confidence = 0.7x\n", "[vision] min_confidence"},
      {std::string(kPaths) + "[fields]\nspu = \xff\n", "UTF-8"},
      {"orphan = 1\n" + std::string(kPaths), "之前"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      load_settings(write("config.ini", c.text));
      ADD_FAILURE() << "loaded";
    } catch (const InvalidValueError& error) {
      EXPECT_NE(std::string(error.what()).find(c.needle), std::string::npos) << error.what();
    }
  }
}

TEST_F(SettingsTest, MissingFileNamesTheResolvedPath) {
  try {
    // The folder sub is not created here, so the .. has to be folded in the text of the path for
    // the message to match.
    load_settings(dir() / "sub/../missing.ini");
    FAIL();
  } catch (const FileNotFoundError& error) {
    EXPECT_EQ(std::string(error.what()), "配置文件不存在: " + (dir() / "missing.ini").string());
  }
}

}  // namespace
}  // namespace kelmar_sorter
