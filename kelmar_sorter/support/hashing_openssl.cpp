#include <openssl/evp.h>
#include <openssl/rand.h>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/hashing.hpp"

namespace kelmar_sorter {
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

std::array<unsigned char, 32> Sha256::digest() {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &length);
  return digest;
}

void random_fill(unsigned char* data, std::size_t size) {
  if (size && RAND_bytes(data, static_cast<int>(size)) != 1) throw RuntimeError("random bytes are not available");
}

}  // namespace kelmar_sorter
