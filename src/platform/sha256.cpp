#include "platform/sha256.hpp"

#include <openssl/err.h>

#include <array>

#include "platform/ascii.hpp"

namespace pennowl::platform {

namespace {

// OpenSSL's own description of its latest failure (it keeps a queue per thread).
std::unexpected<std::string> openssl_failure(std::string_view what) {
  std::array<char, 256> text{};
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0)
    return std::unexpected(std::string(what) + " failed");
  ERR_error_string_n(code, text.data(), text.size());
  return std::unexpected(std::string(what) + " failed (" + text.data() + ")");
}

}  // namespace

std::expected<Sha256, std::string> Sha256::create() {
  Context context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    return openssl_failure("SHA-256");
  return Sha256(std::move(context));
}

std::expected<void, std::string> Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1)
    return openssl_failure("SHA-256");
  return {};
}

std::expected<std::string, std::string> Sha256::finish() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 ||
      EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
    return openssl_failure("SHA-256");
  }
  static constexpr std::string_view k_digits = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(k_digits[digest[i] >> 4]);
    hex.push_back(k_digits[digest[i] & 0x0f]);
  }
  return hex;
}

std::expected<std::unique_ptr<BackgroundSha256>, std::string> BackgroundSha256::create() {
  auto hash = Sha256::create();
  if (!hash)
    return std::unexpected(hash.error());
  std::unique_ptr<BackgroundSha256> background(new BackgroundSha256(std::move(*hash)));
  background->thread_ = std::thread([raw = background.get()] { raw->work(); });
  return background;
}

BackgroundSha256::~BackgroundSha256() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_arrived_.notify_all();
  thread_.join();
}

void BackgroundSha256::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    work_arrived_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (stopping_)
      return;
    std::string piece = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    auto hashed = hash_.update(piece);
    lock.lock();
    if (!hashed && !failure_)
      failure_ = hashed.error();
    waiting_bytes_ -= piece.size();
    work_done_.notify_all();
  }
}

std::expected<void, std::string> BackgroundSha256::update(std::string_view bytes) {
  std::unique_lock lock(mutex_);
  work_done_.wait(lock, [&] { return waiting_bytes_ < k_waiting_limit || failure_; });
  if (failure_)
    return std::unexpected(*failure_);
  waiting_.emplace_back(bytes);
  waiting_bytes_ += bytes.size();
  work_arrived_.notify_one();
  return {};
}

std::expected<std::string, std::string> BackgroundSha256::finish() {
  std::unique_lock lock(mutex_);
  work_done_.wait(lock, [&] { return waiting_bytes_ == 0; });
  if (failure_) {
    std::string failure = std::move(*failure_);
    failure_.reset();
    return std::unexpected(std::move(failure));
  }
  return hash_.finish();
}

std::expected<std::string, std::string> sha256_hex(std::string_view bytes) {
  auto hash = Sha256::create();
  if (!hash)
    return std::unexpected(hash.error());
  if (auto updated = hash->update(bytes); !updated)
    return std::unexpected(updated.error());
  return hash->finish();
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != k_sha256_hex_length)
    return false;
  for (char c : text) {
    if (!is_ascii_hex_digit(c))
      return false;
  }
  return true;
}

}  // namespace pennowl::platform
