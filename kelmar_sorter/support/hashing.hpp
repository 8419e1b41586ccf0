// SHA-256, random identifiers and Base64. The digest and the random bytes come from the host's
// cryptography (OpenSSL on Linux: hashing_openssl.cpp; CNG on Windows: hashing_win32.cpp).
// Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelmar_sorter {

// 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
// Whether `text` is a digest as sha256_hex writes it: 64 lower-case hex digits, nothing else.
bool is_sha256_hex(std::string_view text);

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
  std::array<unsigned char, 32> digest();
  std::string hex_digest();

 private:
  void* context_;
};

// HMAC-SHA256 of `message` under `key`, as 64 hex digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// Fills `data` from the system's cryptographic random source.
void random_fill(unsigned char* data, std::size_t size);

// `byte_count` random bytes as 2 × byte_count lower-case hex digits.
std::string random_hex(std::size_t byte_count);

// A random (version 4) UUID in its 36-character text form.
std::string uuid4();

std::string base64_encode(std::string_view bytes);

std::string hex_encode(const unsigned char* data, std::size_t size);

}  // namespace kelmar_sorter
