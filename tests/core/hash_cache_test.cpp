#include "kelmar_sorter/support/hash_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "kelmar_sorter/support/errors.hpp"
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
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(_hash_open_file(path, fd), sha256_hex("second, longer"));
  ::close(fd);
  EXPECT_THROW(_hash(dir() / "missing.jpg"), FileNotFoundError);

  for (std::size_t i = 0; i < HASH_CACHE_CAPACITY + 10; ++i) {
    _hash(write("many/" + std::to_string(i), std::to_string(i)));
  }
  EXPECT_EQ(hash_cache_size(), HASH_CACHE_CAPACITY);
}

}  // namespace
}  // namespace kelmar_sorter
