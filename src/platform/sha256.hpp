#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

// SHA-256 over bytes that arrive piece by piece (OpenSSL's EVP; BCrypt on Windows), so a file can
// be checked while it is written instead of being read again afterwards.

namespace pennowl::platform {

inline constexpr size_t k_sha256_hex_length = 64;

class Sha256 {
 public:
  static std::expected<Sha256, std::string> create();

  std::expected<void, std::string> update(std::string_view bytes);
  // The digest of everything given so far, in lower-case hexadecimal. The hash then starts
  // over, as if newly created.
  std::expected<std::string, std::string> finish();

  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

 private:
  struct Context;  // the system library's hash state
  explicit Sha256(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
};

// The same on a thread of its own, so that hashing a large file overlaps receiving and writing
// it. Each piece is copied; when a few megabytes wait, `update` waits for the hash to catch up.
class BackgroundSha256 {
 public:
  static std::expected<std::unique_ptr<BackgroundSha256>, std::string> create();
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  std::expected<void, std::string> update(std::string_view bytes);
  // Waits for every piece given so far; then as `Sha256::finish`.
  std::expected<std::string, std::string> finish();

 private:
  static constexpr size_t k_waiting_limit = 16 * 1024 * 1024;
  explicit BackgroundSha256(Sha256 hash) : hash_(std::move(hash)) {}
  void work();

  std::mutex mutex_;
  std::condition_variable work_arrived_;
  std::condition_variable work_done_;
  std::deque<std::string> waiting_;
  size_t waiting_bytes_ = 0;  // also counts the piece being hashed
  bool stopping_ = false;
  std::optional<std::string> failure_;
  Sha256 hash_;
  std::thread thread_;
};

// The digest of one text, in lower-case hexadecimal.
std::expected<std::string, std::string> sha256_hex(std::string_view bytes);

// True when the text is 64 hexadecimal digits (of either case).
bool is_sha256_hex(std::string_view text);

}  // namespace pennowl::platform
