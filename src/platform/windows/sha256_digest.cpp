/*
 * Computes SHA-256 digests as lowercase hexadecimal through BCrypt. One process-wide algorithm
 * provider is opened on first use; each Sha256 owns a Context holding a hash handle and the
 * working memory it runs in. update feeds bytes in, and finish produces the hex digest and
 * restarts the hash, so the same object can begin a new digest.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <array>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/sha256.hpp"

// SHA-256 by Windows' own BCrypt.

namespace pennowl::platform {

namespace {

constexpr size_t k_digest_bytes = 32;

std::unexpected<std::string> bcrypt_failure(NTSTATUS status) {
  // BCrypt answers with NTSTATUS codes; the system names them in the Win32 form.
  return system_failure(static_cast<unsigned long>(status));
}

// The provider is opened once and kept for the life of the process.
std::expected<BCRYPT_ALG_HANDLE, NTSTATUS> sha256_provider() {
  // The open's outcome is computed once; a failure status is kept and returned on every later
  // call, never retried.
  static const std::pair<BCRYPT_ALG_HANDLE, NTSTATUS> provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    NTSTATUS status = ::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    return std::pair{handle, status};
  }();
  if (provider.second < 0)
    return std::unexpected(provider.second);
  return provider.first;
}

}  // namespace

struct Sha256::Context {
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::vector<unsigned char> object;  // the hash's working memory, which BCrypt leaves to us

  ~Context() {
    if (hash != nullptr)
      ::BCryptDestroyHash(hash);
  }

  // A fresh hash in the working memory.
  NTSTATUS start() {
    if (hash != nullptr) {
      ::BCryptDestroyHash(hash);
      hash = nullptr;
    }
    auto provider = sha256_provider();
    if (!provider)
      return provider.error();
    // The object length is queried only once; a restart reuses the same memory.
    if (object.empty()) {
      DWORD size = 0;
      ULONG got = 0;
      NTSTATUS status = ::BCryptGetProperty(*provider, BCRYPT_OBJECT_LENGTH,
                                            reinterpret_cast<PUCHAR>(&size), sizeof size, &got, 0);
      if (status < 0)
        return status;
      object.resize(size);
    }
    return ::BCryptCreateHash(*provider, &hash, object.data(), static_cast<ULONG>(object.size()),
                              nullptr, 0, 0);
  }
};

std::expected<Sha256, std::string> Sha256::create() {
  auto context = std::make_unique<Context>();
  if (NTSTATUS status = context->start(); status < 0)
    return bcrypt_failure(status);
  return Sha256(std::move(context));
}

std::expected<void, std::string> Sha256::update(std::string_view bytes) {
  // Bytes are passed in pieces of at most 1 GiB because BCryptHashData takes a ULONG length; 3 GiB
  // of input makes three calls.
  constexpr size_t k_largest_piece = 1 << 30;
  while (!bytes.empty()) {
    size_t piece = bytes.size() < k_largest_piece ? bytes.size() : k_largest_piece;
    NTSTATUS status =
        ::BCryptHashData(context_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                         static_cast<ULONG>(piece), 0);
    if (status < 0)
      return bcrypt_failure(status);
    bytes.remove_prefix(piece);
  }
  return {};
}

std::expected<std::string, std::string> Sha256::finish() {
  std::array<unsigned char, k_digest_bytes> digest{};
  NTSTATUS status = ::BCryptFinishHash(context_->hash, digest.data(), digest.size(), 0);
  if (status < 0)
    return bcrypt_failure(status);
  // Restarting after finishing leaves the object ready for a fresh digest; a failed restart fails
  // finish even though the digest was computed.
  if (status = context_->start(); status < 0)
    return bcrypt_failure(status);
  static constexpr std::string_view k_digits = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * digest.size());
  for (unsigned char byte : digest) {
    // The high nibble comes first: byte 0xA7 becomes "a7".
    hex.push_back(k_digits[byte >> 4]);
    hex.push_back(k_digits[byte & 0x0f]);
  }
  return hex;
}

// Moving leaves the source's context_ null, so the source must not be updated or finished.
Sha256::Sha256(std::unique_ptr<Context> context) : context_(std::move(context)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

}  // namespace pennowl::platform
