#pragma once

#include <openssl/evp.h>

#include <expected>
#include <string>
#include <string_view>

#include "platform/release_with.hpp"

// SHA-256 over bytes that arrive piece by piece (OpenSSL's EVP), so a file can be checked while
// it is written instead of being read again afterwards.

namespace pennowl::platform {

inline constexpr size_t k_sha256_hex_length = 64;

class Sha256 {
 public:
  static std::expected<Sha256, std::string> create();

  std::expected<void, std::string> update(std::string_view bytes);
  // The digest of everything given so far, in lower-case hexadecimal. The hash then starts
  // over, as if newly created.
  std::expected<std::string, std::string> finish();

 private:
  using Context = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
  explicit Sha256(Context context) : context_(std::move(context)) {}
  Context context_;
};

// The digest of one text, in lower-case hexadecimal.
std::expected<std::string, std::string> sha256_hex(std::string_view bytes);

// True when the text is 64 hexadecimal digits (of either case).
bool is_sha256_hex(std::string_view text);

}  // namespace pennowl::platform
