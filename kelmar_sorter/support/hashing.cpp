#include "kelmar_sorter/support/hashing.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"

namespace kelmar_sorter {

std::string hex_encode(const unsigned char* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

namespace {

// Fetched once: handing OpenSSL its built-in descriptor makes it look the algorithm up again on
// every initialisation, under a lock, which costs more than hashing a small photo.
const EVP_MD* sha256_algorithm() {
  static const EVP_MD* const fetched = [] {
    const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return md ? md : EVP_sha256();
  }();
  return fetched;
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), sha256_algorithm(), nullptr) != 1) {
    throw RuntimeError("SHA-256 is not available");
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
}

void Sha256::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, size);
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &length);
  return hex_encode(digest, length);
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.hex_digest();
}

namespace {

constexpr std::size_t HASH_CHUNK = 1 << 20;

[[noreturn]] void raise_read_error(int err, const std::filesystem::path& path) {
  throw_for_errno(err, "无法读取文件: " + path_text(path) + ": " + std::strerror(err));
}

}  // namespace

std::string sha256_open_file_hex(int fd, const std::filesystem::path& path) {
  if (::lseek(fd, 0, SEEK_SET) < 0) raise_read_error(errno, path);
  Sha256 hash;
  // Uninitialised: zeroing a megabyte per small photo would cost more than reading it.
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(HASH_CHUNK);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), HASH_CHUNK);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_read_error(errno, path);
    }
    if (n == 0) break;
    hash.update(buffer.get(), static_cast<std::size_t>(n));
  }
  return hash.hex_digest();
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) raise_read_error(errno, path);
  try {
    std::string digest = sha256_open_file_hex(fd, path);
    ::close(fd);
    return digest;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

std::string random_hex(std::size_t byte_count) {
  std::vector<unsigned char> bytes(byte_count);
  if (byte_count && RAND_bytes(bytes.data(), static_cast<int>(byte_count)) != 1) {
    throw RuntimeError("random bytes are not available");
  }
  return hex_encode(bytes.data(), bytes.size());
}

std::string uuid4() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw RuntimeError("random bytes are not available");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  const std::string hex = hex_encode(bytes, sizeof bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace kelmar_sorter
