/*
 * Digests of files on disk are compared with sha256_hex of the same bytes in memory, through the
 * cached, uncached and open-descriptor routes. The first test changes one path and then overfills
 * the process's cache; the second varies file size.
 */
#include "kelmar_sorter/support/hash_cache.hpp"

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/file_bytes.hpp"
#include "kelmar_sorter/support/file_io.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter {
namespace {

class HashCacheTest : public kelmar_test::TempDirTest {};

TEST_F(HashCacheTest, DigestFollowsContentChangesAndStaysBounded) {
  const fs::path path = write("a.jpg", "first");
  EXPECT_EQ(_hash(path), sha256_hex("first"));
  write("a.jpg", "second, longer");
  EXPECT_EQ(_hash(path), sha256_hex("second, longer"));
  const OpenFile file(open_file(path, OpenFor::read));
  ASSERT_GE(file.fd, 0);
  EXPECT_EQ(_hash_open_file(path, file.fd), sha256_hex("second, longer"));
  EXPECT_THROW(_hash(dir() / "missing.jpg"), FileNotFoundError);

  for (std::size_t i = 0; i < HASH_CACHE_CAPACITY + 10; ++i) {
    // Ten more distinct paths than the cache can hold force it to drop entries, so the size must
    // stop exactly at the capacity.
    _hash(write("many/" + std::to_string(i), std::to_string(i)));
  }
  EXPECT_EQ(hash_cache_size(), HASH_CACHE_CAPACITY);
}

// Every way of digesting a file reads it whole: sizes around the 1 MiB read block, compared with
// the digest of the bytes in memory.
TEST_F(HashCacheTest, FileDigestsAndWholeReadsAgreeAroundTheBlockSize) {
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1, (std::size_t{3} << 20) + 7}) {
    std::string bytes(size, '\0');
    // The i / 977 term makes the 1 MiB blocks differ. i * 131 alone repeats every 256 bytes, so a
    // block read twice would go unnoticed; with it, byte 0 is 0 and byte 1048576 is 1073 & 0xFF =
    // 49.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    const fs::path path = write("size-" + std::to_string(size), bytes);
    const std::string expected = sha256_hex(bytes);
    EXPECT_EQ(sha256_file_hex(path), expected) << size;
    EXPECT_EQ(_hash_uncached(path), expected) << size;
    const FileBytes whole = read_whole_file(path);
    EXPECT_EQ(whole.view(), bytes) << size;
  }
  EXPECT_THROW(read_whole_file(dir() / "missing.jpg"), FileNotFoundError);
  EXPECT_THROW(sha256_file_hex(dir() / "missing.jpg"), FileNotFoundError);
  EXPECT_THROW(read_whole_file(dir()), Error);
}

}  // namespace
}  // namespace kelmar_sorter
