/*
 * Checks the text, file and hashing helpers against outside references. The Unicode tests hand
 * their samples to a Python process as JSON and compare its JSON answer with the local result, so
 * the expected values are not listed here. The atomic-write test works in its own temporary folder
 * and counts directory entries to notice leftovers. The hashing test compares against fixed values
 * and the layout of identifiers.
 */
#include <sys/stat.h>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/json_text.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter {
namespace {

// Python's str.isspace over the whole code space is the reference for "whitespace".
TEST(UnicodeText, WhitespaceAgreesWithPython) {
  const Json python = Json::parse(kelmar_test::run_python(
      "import json,sys; sys.stdout.write(json.dumps([c for c in range(0x110000) if chr(c).isspace()]))"));
  std::vector<char32_t> ours;
  // Both sides walk the code points upwards, surrogates included, so the two lists compare element
  // by element without sorting.
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    if (is_unicode_space(cp)) ours.push_back(cp);
  }
  EXPECT_EQ(ours, python.get<std::vector<char32_t>>());
  // Trimming also takes the ideographic and no-break spaces; removal below takes an em space from
  // inside the text too.
  EXPECT_EQ(trim("\u3000\u00a0 款号 \t\n"), "款号");
  EXPECT_EQ(remove_whitespace(" a\u2003b c "), "abc");
}

TEST(UnicodeText, CaseMappingAndDecodingAgreeWithPython) {
  std::string ascii;  // mapped without the Unicode tables
  for (int c = 1; c < 0x80; ++c) ascii.push_back(static_cast<char>(c));
  // Several samples change length when mapped: "Straße" folds to "strasse" and uppercases to
  // "STRASSE", and the "ﬁ" ligature becomes two letters.
  const std::vector<std::string> samples = {"Straße",  "ǅungla",    "İstanbul", "ΣΊΣΥΦΟΣ",
                                            "ﬁle.JPG", "Ⅻ 款号 ab", ascii,      "IMG_0001-P.JPG"};
  const Json python = Json::parse(kelmar_test::run_python(
      "import json,sys; xs=json.loads(sys.argv[1]); "
      "sys.stdout.write(json.dumps([[x.casefold(), x.upper()] for x in xs], ensure_ascii=False))",
      {json_dumps(samples)}));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(samples[i]);
    EXPECT_EQ(casefold(samples[i]), python[i][0].get<std::string>());
    EXPECT_EQ(to_upper(samples[i]), python[i][1].get<std::string>());
  }
  EXPECT_EQ(to_lower(ascii), casefold(ascii));
  // In order: a stray byte, a cut three-byte sequence, a lead byte followed by "A" (which must
  // survive), an encoded surrogate, a cut four-byte sequence, an overlong slash and a value above
  // U+10FFFF.
  const std::vector<std::string> bad = {"a\xff",        "\xe4\xb8", "\xe4\x41",           "\xed\xa0\x80",
                                        "\xf0\x9f\x98", "\xc0\xaf", "ok\xf4\x90\x80\x80z"};
  Json hex = Json::array();
  // JSON text cannot carry invalid UTF-8, so the bytes travel as hex.
  for (const auto& b : bad) hex.push_back(hex_encode(reinterpret_cast<const unsigned char*>(b.data()), b.size()));
  const Json decoded = Json::parse(kelmar_test::run_python(
      "import json,sys; sys.stdout.write(json.dumps([bytes.fromhex(h).decode('utf-8','replace') for h in "
      "json.loads(sys.argv[1])]))",
      {json_dumps(hex)}));
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(hex[i].get<std::string>());
    EXPECT_EQ(decode_utf8_replace(bad[i]), decoded[i].get<std::string>());
    EXPECT_FALSE(is_valid_utf8(bad[i]));
  }
}

class AtomicWriteTest : public kelmar_test::TempDirTest {};

TEST_F(AtomicWriteTest, ReplacesWholeOrNotAtAll) {
  const fs::path target = dir() / "deep/new/manifest.json";
  atomic_write_file(target, "first");
  atomic_write_file(target, "second");
  EXPECT_EQ(kelmar_test::read_text(target), "second");
  // One entry means that neither write left a temporary file; the first also had to create both
  // parent folders.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);

  // A target that is a folder cannot be replaced: the error leaves no temporary file behind.
  fs::create_directories(dir() / "taken/manifest.json/inner");
  EXPECT_THROW(atomic_write_file(dir() / "taken/manifest.json", "x"), Error);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir() / "taken"), fs::directory_iterator()), 1);

  // A parent that is a file: clear error, nothing written.
  write("plain", "keep");
  EXPECT_THROW(atomic_write_file(dir() / "plain/child.json", "x"), Error);
  EXPECT_EQ(kelmar_test::read_text(dir() / "plain"), "keep");

  const fs::path temp = temporary_sibling(target);
  EXPECT_EQ(temp.parent_path(), target.parent_path());
  EXPECT_TRUE(temp.filename().string().starts_with(".manifest.json."));
  // The prefix has 15 characters, so the whole name has 15 + 32 + 4 = 51.
  EXPECT_EQ(temp.filename().string().size(), std::string(".manifest.json.").size() + 32 + 4);
}

TEST(Hashing, DigestsAndIdentifiers) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string id = uuid4();
  ASSERT_EQ(id.size(), 36u);
  // In the 8-4-4-4-12 layout the version digit stands at index 14 and the variant digit at index
  // 19.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(uuid4(), id);
  // Seven bytes leave one over after two groups of three, hence the double padding.
  EXPECT_EQ(base64_encode("hello!?"), "aGVsbG8hPw==");
}

}  // namespace
}  // namespace kelmar_sorter
