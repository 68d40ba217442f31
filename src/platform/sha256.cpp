/*
 * Computes SHA-256 digests, either of one whole text or of pieces handed to a worker thread. The
 * background form keeps copies of the pieces in a queue guarded by one mutex. Its thread hashes
 * each piece outside the lock, keeps the first failure, and wakes waiters as the queued bytes
 * drain.
 */
#include "platform/sha256.hpp"

#include <array>

#include "platform/ascii.hpp"

namespace pennowl::platform {

std::expected<std::unique_ptr<BackgroundSha256>, std::string> BackgroundSha256::create() {
  auto hash = Sha256::create();
  if (!hash)
    return std::unexpected(hash.error());
  std::unique_ptr<BackgroundSha256> background(new BackgroundSha256(std::move(*hash)));
  // The raw pointer stays valid because the object lives on the heap and its destructor joins this
  // thread before any member is destroyed.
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
    // The lock is released while hashing so that update can queue the next piece meanwhile.
    lock.unlock();
    auto hashed = hash_.update(piece);
    lock.lock();
    if (!hashed && !failure_)
      failure_ = hashed.error();
    // The count drops only after hashing, so finish cannot see zero while a piece is still being
    // hashed.
    waiting_bytes_ -= piece.size();
    work_done_.notify_all();
  }
}

std::expected<void, std::string> BackgroundSha256::update(std::string_view bytes) {
  std::unique_lock lock(mutex_);
  // The limit is checked before a piece is added, not after. For example, with 10 MiB waiting, a
  // 20 MiB piece is still taken, leaving 30 MiB queued.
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
    // Cleared so that a later update or finish does not report the same failure again.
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
