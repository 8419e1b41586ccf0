/*
 * Drives the inspection of update packages with real zip files, each described by a test as a JSON
 * list of entries. The fixture writes such a list as a package in its temporary folder; a test
 * then checks either the returned layout or the refusal text. The layout table and the shared
 * refusal helper send each package through both the path and the in-memory entry point, so the two
 * have to agree. Refusal texts are compared whole, so changing their wording breaks these tests.
 * The last test covers the file digest instead.
 */
#include "kelmar_sorter/updater/update_archive.hpp"

#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "support/test_support.hpp"
#include "updater/zip_fixture.hpp"

namespace kelmar_sorter {
namespace {

using nlohmann::json;

// Sets no mode, host or attributes, so the zip writer's defaults apply to them. The one-byte
// content serves the cases where only the name matters.
json file(const std::string& name, const std::string& data = "x") {
  return json{{"name", name}, {"data", data}};
}

class UpdateArchiveTest : public kelmar_test::TempDirTest {
 protected:
  // The number in the name rises before each use, so packages built in one test (package-1.zip,
  // package-2.zip) do not overwrite each other.
  fs::path zip(const json& entries) {
    const fs::path path = dir() / ("package-" + std::to_string(++count_) + ".zip");
    kelmar_test::make_zip(path, entries);
    return path;
  }
  // Demands an UpdateArchiveError with exactly this text from both entry points. Another exception
  // type is recorded as a failure instead of escaping, so the in-memory round still runs after a
  // bad path round.
  static void expect_refused(const fs::path& path, const std::string& message) {
    for (const bool in_memory : {false, true}) {
      try {
        // The returned layout is dropped because only the throw matters; reaching the next
        // statement means the package was let through.
        in_memory ? inspect_update_archive_bytes(read_file_bytes(path)) : inspect_update_archive(path);
        ADD_FAILURE() << "accepted";
      } catch (const UpdateArchiveError& error) {
        EXPECT_EQ(std::string(error.what()), message);
      } catch (const std::exception& error) {
        ADD_FAILURE() << "other error: " << error.what();
      }
    }
  }
  int count_ = 0;
};

TEST_F(UpdateArchiveTest, LayoutOfGoodPackages) {
  struct Case {
    const char* name;
    json entries;
    // Holds the folder of the executable, the number of files and the total of their sizes. In the
    // first case the entry "Kelmar/" is not counted, which leaves 2 files and 5 + 3 = 8 bytes.
    ArchiveLayout layout;
  };
  // Backslashes count as slashes, while empty and "." parts drop out, so ".\app\\v2\./KELMAR.EXE"
  // gives "app/v2". Sizes are the declared ones: the last package stores two bytes, yet must
  // report 2147483000 + 648 = 2147483648, the largest total accepted.
  const Case cases[] = {
      {"executable in a top folder",
       json::array({json{{"name", "Kelmar/"}}, file("Kelmar/Kelmar.exe", "12345"), file("Kelmar/lib/a.dll", "123")}),
       {"Kelmar", 2, 8}},
      {"executable at the top", json::array({file("Kelmar.exe", "1"), file("readme.txt", "22")}), {"", 2, 3}},
      {"nested, backslashes and dot parts", json::array({file(".\\app\\\\v2\\./KELMAR.EXE", "1")}), {"app/v2", 1, 1}},
      {"exactly 2 GiB declared",
       json::array({json{{"name", "Kelmar.exe"}, {"data", "1"}, {"declared_size", 2147483000}},
                    json{{"name", "b.bin"}, {"data", "1"}, {"declared_size", 648}}}),
       {"", 2, 2147483648LL}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = zip(c.entries);
    EXPECT_EQ(inspect_update_archive(path), c.layout);
    EXPECT_EQ(inspect_update_archive_bytes(read_file_bytes(path)), c.layout);
  }
  // The executable name is the caller's, compared case-folded.
  EXPECT_EQ(inspect_update_archive(zip(json::array({file("bin/kelmar-sorter", "ab")})), "Kelmar-Sorter"),
            (ArchiveLayout{"bin", 1, 2}));
}

TEST_F(UpdateArchiveTest, UnsafePackagesAreRefusedWithTheirReason) {
  // Shared by the cases with two, none, or only a folder of that name. "Kelmar.exe/readme" does
  // not count, because there the name belongs to a parent folder.
  const std::string one = "更新包必须且只能包含一个 Kelmar.exe";
  struct Case {
    const char* name;
    json entries;
    // A name quoted here is the stored spelling, with its backslashes and letter case; for
    // duplicates it is that of the later entry.
    std::string message;
  };
  // Outside the cases about the number of executables, each package holds one good Kelmar.exe, so
  // the refusal can only come from the other entry or the sizes. Duplicates are found on folded
  // names: "ß" folds to "ss", which makes Straße.txt and STRASSE.txt collide. The declared sum
  // 2147483000 + 649 is one byte over the limit. A size of 4294967295 (0xFFFFFFFF) refers to a
  // zip64 record, and as there is none, the package counts as an invalid zip, not as too large.
  const Case cases[] = {
      {"absolute name", json::array({file("Kelmar.exe"), file("/etc/cron.d/x")}), "更新包包含绝对路径：/etc/cron.d/x"},
      {"backslash absolute name", json::array({file("Kelmar.exe"), file("\\Windows\\x.dll")}),
       "更新包包含绝对路径：\\Windows\\x.dll"},
      {"drive letter", json::array({file("Kelmar.exe"), file("C:Windows\\x.dll")}),
       "更新包包含绝对路径：C:Windows\\x.dll"},
      {"drive letter with slash", json::array({file("Kelmar.exe"), file("d:/x.dll")}), "更新包包含绝对路径：d:/x.dll"},
      {"dot-dot part", json::array({file("Kelmar.exe"), file("a/../../x.dll")}), "更新包包含不安全路径：a/../../x.dll"},
      {"dot-dot behind a backslash", json::array({file("Kelmar.exe"), file("..\\x.dll")}),
       "更新包包含不安全路径：..\\x.dll"},
      {"dot-dot folder entry", json::array({file("Kelmar.exe"), json{{"name", "a/../"}}}),
       "更新包包含不安全路径：a/../"},
      {"case twins", json::array({file("Kelmar/Kelmar.exe"), file("Kelmar/Data.txt"), file("kelmar/DATA.TXT")}),
       "更新包包含重复路径：kelmar/DATA.TXT"},
      {"full case folding twins", json::array({file("Kelmar.exe"), file("Straße.txt"), file("STRASSE.txt")}),
       "更新包包含重复路径：STRASSE.txt"},
      {"slash and backslash twins", json::array({file("Kelmar.exe"), file("a/b.txt"), file("a\\b.txt")}),
       "更新包包含重复路径：a\\b.txt"},
      {"doubled slash twins", json::array({file("Kelmar.exe"), file("a/b.txt"), file("a//b.txt")}),
       "更新包包含重复路径：a//b.txt"},
      {"folder and file of one name", json::array({file("Kelmar.exe"), json{{"name", "lib/"}}, file("LIB")}),
       "更新包包含重复路径：LIB"},
      {"empty name", json::array({file("Kelmar.exe"), file("")}), "更新包包含空文件名"},
      {"name that names nothing", json::array({file("Kelmar.exe"), file("./.")}), "更新包包含空文件名"},
      {"NUL inside a name", json::array({file("Kelmar.exe"), json{{"name", "a.txt#.exe"}, {"nul", true}}}),
       "更新包包含空文件名"},
      {"two main executables", json::array({file("Kelmar.exe"), file("sub/KELMAR.exe")}), one},
      {"no main executable", json::array({file("Kelmar.ex"), file("Kelmar.exe/readme")}), one},
      {"only a folder of that name", json::array({json{{"name", "Kelmar.exe/"}}}), one},
      {"one file declared over 2 GiB",
       json::array({file("Kelmar.exe"), json{{"name", "big.bin"}, {"data", "1"}, {"declared_size", 2147483649LL}}}),
       "更新包解压后体积异常"},
      {"sum declared over 2 GiB",
       json::array({json{{"name", "Kelmar.exe"}, {"data", "1"}, {"declared_size", 2147483000}},
                    json{{"name", "b.bin"}, {"data", "1"}, {"declared_size", 649}}}),
       "更新包解压后体积异常"},
      {"zip64 size marker without its record",
       json::array({file("Kelmar.exe"), json{{"name", "huge"}, {"declared_size", 4294967295LL}}}),
       "更新包不是有效的 zip 文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the NUL case the "#" is patched into a zero byte after the zip is written, since
    // Python's ZipInfo cuts a name at its first NUL.
    expect_refused(zip(c.entries), c.message);
  }
}

// Links and special files are refused by the type in their mode bits, whatever host the "made by"
// byte names: the extractor makes links for several hosts, and a tool may claim any of them.
TEST_F(UpdateArchiveTest, LinksAndSpecialFilesAreRefusedFromEveryHost) {
  struct Kind {
    const char* name;
    long long mode;
  };
  // The octal values join a file type with permissions: 0120777 is the link type 0120000 plus
  // 0777.
  const Kind kinds[] = {{"link", 0120777},
                        {"fifo", 0010644},
                        {"character device", 0020644},
                        {"block device", 0060644},
                        {"socket", 0140644}};
  // MS-DOS, Amiga, Unix, NTFS, VFAT, BeOS, Tandem, OS X and an unassigned number.
  for (const int host : {0, 1, 3, 10, 11, 14, 16, 17, 19, 99}) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(std::string(kind.name) + " made on host " + std::to_string(host));
      // A mode alone would set the host to 3; the explicit host then replaces it, so the same mode
      // bits are seen under each host number.
      expect_refused(zip(json::array({file("Kelmar.exe"),
                                      json{{"name", "lib"}, {"data", "/etc"}, {"mode", kind.mode}, {"host", host}}})),
                     "更新包包含链接或特殊文件：lib");
    }
    // Plain files and folders pass from every host, with or without a Unix mode.
    const auto layout = inspect_update_archive(
        zip(json::array({json{{"name", "app/"}, {"mode", 040755}, {"host", host}},
                         json{{"name", "app/Kelmar.exe"}, {"data", "1"}, {"mode", 0100755}, {"host", host}},
                         json{{"name", "app/a.dll"}, {"data", "1"}, {"attributes", 0x20}, {"host", host}}})));
    // The folder is left out of the count, giving two files of one byte each. a.dll has only the
    // attribute 0x20 and no Unix type bits, which must pass as a plain file.
    EXPECT_EQ(layout, (ArchiveLayout{"app", 2, 2}));
  }
  // A Windows reparse point (a link made by a Windows tool) in the MS-DOS attribute bits.
  expect_refused(zip(json::array({file("Kelmar.exe"), json{{"name", "lib"}, {"attributes", 0x400}, {"host", 11}}})),
                 "更新包包含链接或特殊文件：lib");
}

TEST_F(UpdateArchiveTest, FileCountLimitIsInclusive) {
  // Folder entries do not count.
  const fs::path at_limit =
      zip(json::array({json{{"name", "d/"}}, file("Kelmar.exe"), json{{"repeat", 59999}, {"prefix", "d/f"}}}));
  // Kelmar.exe and d/f0 to d/f59998 make 60000 files; counting the "d/" entry would push this
  // package over the limit.
  EXPECT_EQ(inspect_update_archive(at_limit).file_count, 60000);
  // One file more than allowed: Kelmar.exe plus 60000 generated ones.
  const fs::path over = zip(json::array({file("Kelmar.exe"), json{{"repeat", 60000}, {"prefix", "f"}}}));
  try {
    inspect_update_archive(over);
    ADD_FAILURE() << "accepted";
  } catch (const UpdateArchiveError& error) {
    EXPECT_STREQ(error.what(), "更新包文件数量异常");
  }
}

TEST_F(UpdateArchiveTest, MissingFilesAndNonZips) {
  const fs::path missing = dir() / "none.zip";
  try {
    inspect_update_archive(missing);
    ADD_FAILURE();
  } catch (const UpdateArchiveError& error) {
    // A missing package has its own message with the path in it, so it can be told apart from a
    // file that is no zip.
    EXPECT_EQ(std::string(error.what()), "更新包不存在：" + path_text(missing));
  }
  // The last input is just the four-byte signature of the end record, so finding that signature
  // must not be enough to pass.
  for (const std::string& bytes : {std::string("MZ not a zip at all"), std::string(), std::string("PK\x05\x06", 4)}) {
    SCOPED_TRACE(bytes.size());
    const fs::path path = write("bad.zip", bytes);
    EXPECT_THROW(
        {
          try {
            inspect_update_archive(path);
          } catch (const UpdateArchiveError& error) {
            EXPECT_STREQ(error.what(), "更新包不是有效的 zip 文件");
            // Rethrown so that EXPECT_THROW still sees the exception; without this it would report
            // that nothing was thrown.
            throw;
          }
        },
        UpdateArchiveError);
  }
  // A folder exists but is no package. Only the error type is fixed here, not its text.
  EXPECT_THROW(inspect_update_archive(dir()), UpdateArchiveError);
}

TEST_F(UpdateArchiveTest, FileDigestReadsInChunks) {
  // The 17 extra bytes leave a short final block when reading in 1 MiB steps. The single "z" sits
  // on the first byte after the first MiB, so full blocks hashed in the wrong order would change
  // the digest.
  std::string big(3 * 1048576 + 17, 'q');
  big[1048576] = 'z';
  EXPECT_EQ(file_sha256(write("big.bin", big)), sha256_hex(big));
  // A missing file has to throw rather than yield the digest of empty input.
  EXPECT_THROW(file_sha256(dir() / "missing"), FileNotFoundError);
}

}  // namespace
}  // namespace kelmar_sorter
