#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

// The receiving end of a file that arrives in pieces, such as a download: the bytes come in
// order, and a transfer may continue what an earlier one (or an earlier run) left.

namespace pennowl::platform {

class TransferSink {
 public:
  virtual ~TransferSink() = default;
  // The bytes already held: a transfer asks for what follows them.
  virtual std::uint64_t held() const = 0;
  // The bytes that follow continue the file at `offset`, which is either what the sink holds
  // or 0 (the whole file comes again; what was held must go), and the whole file has `total`
  // bytes when the sender says so. A failure stops the transfer with that text.
  virtual std::expected<void, std::string> begin(std::uint64_t offset,
                                                 std::optional<std::uint64_t> total) = 0;
  // The next bytes of the file. A failure stops the transfer with that text.
  virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
};

}  // namespace pennowl::platform
