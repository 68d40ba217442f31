/*
 * Computes SHA-256 digests through OpenSSL's EVP interface. Sha256 keeps an EVP context in a
 * Context struct behind a unique_ptr: create initialises it, update feeds it bytes, and finish
 * returns the lowercase hex digest. finish then reinitialises the context, so the same object can
 * hash new data. Any OpenSSL failure becomes text that includes OpenSSL's oldest queued error.
 */
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>

#include "platform/release_with.hpp"
#include "platform/sha256.hpp"

// SHA-256 by OpenSSL's EVP.

namespace pennowl::platform {

struct Sha256::Context {
  Owned<EVP_MD_CTX, EVP_MD_CTX_free> digest;
};

namespace {

// OpenSSL's own description of its latest failure (it keeps a queue per thread).
std::unexpected<std::string> openssl_failure(std::string_view what) {
  std::array<char, 256> text{};
  unsigned long code = ERR_get_error();
  // Clearing the rest of the queue keeps stale entries from being reported with a later failure.
  ERR_clear_error();
  if (code == 0)
    return std::unexpected(std::string(what) + " failed");
  ERR_error_string_n(code, text.data(), text.size());
  return std::unexpected(std::string(what) + " failed (" + text.data() + ")");
}

}  // namespace

std::expected<Sha256, std::string> Sha256::create() {
  Owned<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    return openssl_failure("SHA-256");
  return Sha256(std::make_unique<Context>(Context{std::move(context)}));
}

std::expected<void, std::string> Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_->digest.get(), bytes.data(), bytes.size()) != 1)
    return openssl_failure("SHA-256");
  return {};
}

std::expected<std::string, std::string> Sha256::finish() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->digest.get(), digest.data(), &length) != 1 ||
      EVP_DigestInit_ex(context_->digest.get(), EVP_sha256(), nullptr) != 1) {
    return openssl_failure("SHA-256");
  }
  static constexpr std::string_view k_digits = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first, so a byte 0x3c becomes "3c".
    hex.push_back(k_digits[digest[i] >> 4]);
    hex.push_back(k_digits[digest[i] & 0x0f]);
  }
  return hex;
}

Sha256::Sha256(std::unique_ptr<Context> context) : context_(std::move(context)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

}  // namespace pennowl::platform
