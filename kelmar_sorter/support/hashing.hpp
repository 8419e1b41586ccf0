// SHA-256, random identifiers and Base64 through OpenSSL. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelmar_sorter {

// 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// Digest of a file's content, read in large blocks.
std::string sha256_file_hex(const std::filesystem::path& path);
// Digest of the whole content of the file open as `fd` (read from its start; the descriptor stays
// open, its position moved). `path` names the file in errors, raised by kind.
std::string sha256_open_file_hex(int fd, const std::filesystem::path& path);

// Incremental SHA-256 for callers that already hold the bytes in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  std::string hex_digest();

 private:
  void* context_;
};

// `byte_count` random bytes as 2 × byte_count lower-case hex digits.
std::string random_hex(std::size_t byte_count);

// A random (version 4) UUID in its 36-character text form.
std::string uuid4();

std::string base64_encode(std::string_view bytes);

std::string hex_encode(const unsigned char* data, std::size_t size);

}  // namespace kelmar_sorter
