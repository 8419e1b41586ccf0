// SHA-256 and random bytes from Windows' own cryptography (CNG).
#include <windows.h>
// after windows.h
#include <bcrypt.h>

#include <algorithm>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/hashing.hpp"

namespace kelmar_sorter {
namespace {

// Opened once: opening the provider costs more than hashing a small photo.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return BCRYPT_ALG_HANDLE{};
    return handle;
  }();
  return provider;
}

}  // namespace

Sha256::Sha256() : context_(nullptr) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The hash object's memory is kept by CNG itself (no object buffer given).
  if (!sha256_provider() || BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0) < 0)
    throw RuntimeError("SHA-256 is not available");
  context_ = hash;
}

Sha256::~Sha256() {
  if (context_) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(context_));
}

void Sha256::update(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(context_), const_cast<PUCHAR>(bytes), chunk, 0);
    bytes += chunk;
    size -= chunk;
  }
}

std::array<unsigned char, 32> Sha256::digest() {
  std::array<unsigned char, 32> digest{};
  BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(context_), digest.data(), static_cast<ULONG>(digest.size()), 0);
  return digest;
}

void random_fill(unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    if (BCryptGenRandom(nullptr, data, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0)
      throw RuntimeError("random bytes are not available");
    data += chunk;
    size -= chunk;
  }
}

}  // namespace kelmar_sorter
