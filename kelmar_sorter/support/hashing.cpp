/*
 * Turns digests, random bytes and raw bytes into text, on top of the host's Sha256 and
 * random_fill. Hashing by path opens the file and passes the descriptor to sha256_open_file_hex,
 * which feeds it block by block to one Sha256 object. Digests and random identifiers go through
 * hex_encode, which gives the lower-case digits that is_sha256_hex demands.
 */
#include "kelmar_sorter/support/hashing.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/file_io.hpp"
#include "kelmar_sorter/support/files.hpp"

namespace kelmar_sorter {

std::string hex_encode(const unsigned char* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: 0xAF gives 10, then 15, so "af".
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

// digest() finishes the host's hash state, so call this once per object, after the last update.
std::string Sha256::hex_digest() {
  const auto bytes = digest();
  return hex_encode(bytes.data(), bytes.size());
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  // The definition (RFC 2104) over the digest, so that no host needs its own HMAC.
  constexpr std::size_t BLOCK = 64;
  // The zero fill pads a key shorter than 64 bytes. A longer key is replaced by its 32-byte
  // digest, which leaves 32 zeros after it; one of exactly 64 bytes is used as it stands.
  std::array<unsigned char, BLOCK> block{};
  if (key.size() > BLOCK) {
    Sha256 long_key;
    long_key.update(key.data(), key.size());
    const auto digest = long_key.digest();
    std::copy(digest.begin(), digest.end(), block.begin());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::array<unsigned char, BLOCK> inner_pad{};
  std::array<unsigned char, BLOCK> outer_pad{};
  for (std::size_t i = 0; i < BLOCK; ++i) {
    inner_pad[i] = static_cast<unsigned char>(block[i] ^ 0x36);
    outer_pad[i] = static_cast<unsigned char>(block[i] ^ 0x5c);
  }
  Sha256 inner;
  inner.update(inner_pad.data(), BLOCK);
  inner.update(message.data(), message.size());
  const auto inner_digest = inner.digest();
  Sha256 outer;
  outer.update(outer_pad.data(), BLOCK);
  outer.update(inner_digest.data(), inner_digest.size());
  return outer.hex_digest();
}

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.hex_digest();
}

namespace {

constexpr std::size_t HASH_CHUNK = 1 << 20;

[[noreturn]] void raise_read_error(int err, const std::filesystem::path& path) {
  throw_for_errno(err, "无法读取文件: " + path_text(path) + ": " + errno_text(err));
}

}  // namespace

std::string sha256_open_file_hex(int fd, const std::filesystem::path& path) {
  // The caller may have left the position anywhere; without the rewind only the rest of the file
  // would be hashed.
  if (!rewind_file(fd)) raise_read_error(errno, path);
  Sha256 hash;
  // Uninitialised: zeroing a megabyte per small photo would cost more than reading it.
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(HASH_CHUNK);
  for (;;) {
    const long long n = read_some(fd, buffer.get(), HASH_CHUNK);
    if (n < 0) raise_read_error(errno, path);
    if (n == 0) break;
    // Only the n bytes just read are hashed, so a short read does no harm and stale buffer content
    // stays out.
    hash.update(buffer.get(), static_cast<std::size_t>(n));
  }
  return hash.hex_digest();
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  const OpenFile file{open_file(path, OpenFor::read)};
  if (file.fd < 0) raise_read_error(errno, path);
  return sha256_open_file_hex(file.fd, path);
}

std::string random_hex(std::size_t byte_count) {
  std::vector<unsigned char> bytes(byte_count);
  random_fill(bytes.data(), bytes.size());
  return hex_encode(bytes.data(), bytes.size());
}

std::string uuid4() {
  unsigned char bytes[16];
  random_fill(bytes, sizeof bytes);
  // The top four bits become the version: 0xAB turns into 0x4B, so the third group starts with 4.
  // Byte 8 gets the variant in its top two bits: 0xFF turns into 0xBF, so the fourth group starts
  // with 8, 9, a or b.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  const std::string hex = hex_encode(bytes, sizeof bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string base64_encode(std::string_view bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes make (4 + 2) / 3 = 2 groups, so 8 characters.
  out.reserve(4 * ((bytes.size() + 2) / 3));
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    // Three bytes fill 24 bits, read back as four 6-bit indexes. A lone "M" (0x4D) gives indexes
    // 19 and 16, then two padding signs: "TQ==". The unsigned char casts keep a byte of 0x80 or
    // more from spreading its sign over the bits of the bytes before it.
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left > 1) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (left > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    out += left > 1 ? alphabet[(group >> 6) & 63] : '=';
    out += left > 2 ? alphabet[group & 63] : '=';
  }
  return out;
}

}  // namespace kelmar_sorter
