/*
 * Pulls the orientation out of an EXIF block by walking the 12-byte entries of its first
 * directory. The header's byte-order mark decides how ExifReader assembles integers, so it is
 * settled before the first read. u16 and u32 check no bounds; exif_orientation tests the range
 * beforehand, through has or the block size.
 */
#include "kelmar_sorter/support/images/exif.hpp"

#include <cstdint>

#include "kelmar_sorter/support/errors.hpp"

namespace kelmar_sorter::images {
namespace {

struct ExifReader {
  std::string_view data;
  bool little = true;

  // Subtracting after the first test, instead of adding offset and size, keeps either side from
  // wrapping.
  bool has(std::uint64_t offset, std::uint64_t size) const {
    return offset <= data.size() && size <= data.size() - offset;
  }
  std::uint32_t u16(std::size_t at) const {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + at;
    return little ? (p[0] | (p[1] << 8)) : ((p[0] << 8) | p[1]);
  }
  std::uint32_t u32(std::size_t at) const {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + at;
    return little ? (std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
                     (std::uint32_t(p[3]) << 24))
                  : ((std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
                     std::uint32_t(p[3]));
  }
};

}  // namespace

int exif_orientation(std::string_view block) {
  // Directory offsets count from the TIFF header, so the prefix must go before the reader is
  // built.
  if (block.substr(0, 6) == std::string_view("Exif\0\0", 6)) block.remove_prefix(6);
  if (block.empty()) return 1;
  ExifReader r{block};
  if (block.size() < 8) throw InvalidValueError("EXIF 数据损坏：不是 TIFF 头");
  if (block.substr(0, 4) == std::string_view("II*\0", 4)) {
    r.little = true;
  } else if (block.substr(0, 4) == std::string_view("MM\0*", 4)) {
    r.little = false;
  } else if (block.substr(0, 4) == std::string_view("II+\0", 4) || block.substr(0, 4) == std::string_view("MM\0+", 4)) {
    return 1;  // BigTIFF layout: never seen in photos; no orientation read from it
  } else {
    throw InvalidValueError("EXIF 数据损坏：不是 TIFF 头");
  }
  const std::uint32_t ifd = r.u32(4);
  if (!r.has(ifd, 2)) return 1;
  const std::uint32_t count = r.u16(ifd);
  for (std::uint32_t i = 0; i < count; ++i) {
    // In 32 bits, an ifd near 2^32 would wrap here and pass the range check.
    const std::uint64_t entry = std::uint64_t(ifd) + 2 + std::uint64_t(i) * 12;
    if (!r.has(entry, 12)) break;  // a truncated directory keeps the entries read so far
    if (r.u16(entry) != 0x0112) continue;
    const std::uint32_t type = r.u16(entry + 2);
    const std::uint32_t n = r.u32(entry + 4);
    if (n != 1) return 1;  // a list of values is no orientation
    std::uint32_t value = 0;
    if (type == 3 || type == 8) {  // SHORT, SSHORT
      // Short values sit at the start of the 4-byte field: big-endian 00 06 00 00 gives 6 here,
      // but 393216 through u32.
      value = r.u16(entry + 8);
    } else if (type == 4 || type == 9) {  // LONG, SLONG
      value = r.u32(entry + 8);
    } else if (type == 1 || type == 6) {  // BYTE, SBYTE
      value = static_cast<unsigned char>(block[entry + 8]);
    } else {
      return 1;
    }
    // Signed types are read as unsigned, so an SBYTE of -1 becomes 255 and yields 1.
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

}  // namespace kelmar_sorter::images
