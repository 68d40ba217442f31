/*
 * Turns the host part of a URL into its serialised form under the URL Standard, and reads and
 * writes plain IP address literals. parse_host takes one of three routes. A bracketed IPv6 literal
 * goes through parse_ipv6 and the serializer. An opaque host is only checked and percent-encoded.
 * Any other host is percent-decoded, mapped to ASCII (through ICU's UTS 46 when it has non-ASCII
 * characters), checked for forbidden code points and, when its last label is numeric, must parse
 * as a whole IPv4 address. IpAddress stores both families as big-endian bytes, so one comparison
 * and one text() serve both, and the ICU object opened by url_idna is the only state shared
 * between calls.
 */
#include "web/url_host.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "platform/ascii.hpp"
#include "platform/release_with.hpp"
#include "platform/utf8.hpp"
#include "web/percent_encoding.hpp"

namespace pennowl::web {

namespace {

using platform::hex_digit_value;
using platform::is_ascii_digit;

// Numbers above this are out of range for every use below; capping keeps the arithmetic safe
// for hosts like "99999999999999999999".
constexpr std::uint64_t k_number_cap = std::uint64_t{1} << 40;

// The IPv4 number parser (https://url.spec.whatwg.org/#ipv4-number-parser): decimal, "0x"
// hexadecimal or "0" octal. Empty text after a prefix is 0.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // An empty part, as in "1..2", is a failure rather than zero; only a prefix with nothing after
  // it, such as "0x", reads as 0.
  if (input.empty())
    return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : input) {
    int digit = hex_digit_value(static_cast<unsigned char>(c));
    // A digit at or above the radix rejects the whole text, so "08" fails because 8 is not an
    // octal digit.
    if (digit < 0 || digit >= radix)
      return std::nullopt;
    // Before this step value is at most 2^40, so value * 16 + 15 stays far below 2^64; any capped
    // value is already too large for every IPv4 part, so the cap never changes an outcome.
    value = std::min(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit),
                     k_number_cap);
  }
  return value;
}

// Always returns at least one part: "" gives one empty part, "a." gives "a" and an empty last
// part, and "a..b" keeps its empty middle part.
std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// https://url.spec.whatwg.org/#ends-in-a-number-checker
bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_on_dots(domain);
  // One trailing dot is ignored, so "1.2.3.4." still ends in a number; "" and "." never do.
  if (parts.back().empty()) {
    if (parts.size() == 1)
      return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // An all-decimal label counts even when it is too large for IPv4, and the later parse then fails
  // the host; otherwise a hex or octal form such as "0x7f" also counts.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos)
    return true;
  return parse_ipv4_number(last).has_value();
}

// The IPv4 parser (https://url.spec.whatwg.org/#concept-ipv4-parser); nothing on failure.
std::optional<IpAddress> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dots(input);
  // One trailing dot is dropped; an empty part anywhere else fails in parse_ipv4_number.
  if (parts.back().empty() && parts.size() > 1)
    parts.pop_back();
  if (parts.size() > 4)
    return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    std::optional<std::uint64_t> number = parse_ipv4_number(part);
    if (!number)
      return std::nullopt;
    numbers.push_back(*number);
  }
  // Every part but the last must fit one byte; the last part fills all the bytes that remain.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255)
      return std::nullopt;
  }
  // For n parts the limit is 2^(8*(5-n)): 2^32 for one part, 2^8 for four. For "192.168.257", n is
  // 3, the limit is 2^16, and the value is 192<<24 + 168<<16 + 257, which is 192.168.1.1.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit)
    return std::nullopt;
  std::uint64_t value = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  return IpAddress::v4(static_cast<std::uint32_t>(value));
}

// UTS 46 with the URL Standard's settings: no hyphen checks, no STD3 rules, no DNS length
// limits, nontransitional processing, bidi and joiner checks on. ICU's UTS 46 object is
// immutable once opened, so one instance serves every thread.
const UIDNA* url_idna() {
  using OwnedIdna = platform::Owned<UIDNA, uidna_close>;
  // A function-local static is initialised once, on first use, and safely across threads. If ICU
  // fails to open it, the null handle stays for the life of the process and every non-ASCII domain
  // then fails.
  static const OwnedIdna idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    OwnedIdna opened(uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                         UIDNA_NONTRANSITIONAL_TO_ASCII |
                                         UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                     &status));
    return U_SUCCESS(status) ? std::move(opened) : OwnedIdna();
  }();
  return idna.get();
}

// These error bits are dropped before failure is decided, matching the disabled hyphen checks and
// DNS length limits; any other bit, such as a bidi or joiner error, fails the domain.
constexpr std::uint32_t k_ignored_idna_errors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Domain to ASCII (https://url.spec.whatwg.org/#concept-domain-to-ascii). An ASCII name is only
// lower-cased, even with malformed "xn--" labels, as browsers do; the IDNA mapping applies to
// names with other characters.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool is_ascii = true;
  for (char c : domain) is_ascii = is_ascii && static_cast<unsigned char>(c) < 0x80;
  if (is_ascii)
    return platform::ascii_lower(domain);
  const UIDNA* idna = url_idna();
  if (idna == nullptr)
    return std::nullopt;
  // Four bytes per input byte plus some slack usually suffices; otherwise ICU reports
  // U_BUFFER_OVERFLOW_ERROR with the needed length, and the loop retries with that much room plus
  // one.
  std::string result(domain.size() * 4 + 64, '\0');
  while (true) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                               result.data(), static_cast<int32_t>(result.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      result.resize(static_cast<size_t>(length) + 1);
      continue;
    }
    if (U_FAILURE(status))
      return std::nullopt;
    if ((info.errors & ~k_ignored_idna_errors) != 0)
      return std::nullopt;
    result.resize(static_cast<size_t>(length));
    break;
  }
  // A domain that maps to nothing is a failure rather than an empty host.
  if (result.empty())
    return std::nullopt;
  return result;
}

// https://url.spec.whatwg.org/#forbidden-host-code-point
bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(char32_t c) {
  // Domains also reject C0 controls, '%' and DEL. This check runs after percent-decoding, so a '%'
  // produced by decoding "%25" still fails.
  return is_forbidden_host_code_point(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// The IPv6 serializer (https://url.spec.whatwg.org/#concept-ipv6-serializer).
std::string serialise_ipv6(const IpAddress& address) {
  std::array<std::uint16_t, 8> pieces = address.v6_pieces();
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1;
  // best_length starts at 1 and the comparison is strict, so a lone zero piece is never compressed
  // and the first of two equal runs wins: 1:0:0:2:0:0:3:4 becomes "1::2:0:0:3:4".
  int best_length = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int start = i;
    while (i < 8 && pieces[i] == 0) ++i;
    if (i - start > best_length) {
      best_length = i - start;
      compress = start;
    }
  }
  std::string out;
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore_zero && pieces[i] == 0)
      continue;
    ignore_zero = false;
    // Except at index 0, the output already ends in ':' here, so one more ':' makes "::". For
    // 2001:db8:0:0:0:0:0:1 this writes "2001:db8:", then ":", then "1"; the zeros of the run are
    // skipped until the first nonzero piece.
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    // There is no colon after the last piece; when the run reaches the end, as in 1:0:0:0:0:0:0:0,
    // the result is "1::".
    if (i != 7)
      out += ':';
  }
  return out;
}

}  // namespace

IpAddress IpAddress::v4(std::uint32_t value) {
  IpAddress address;
  address.family = Family::v4;
  // Big-endian: the most significant byte goes to bytes[0], so 0xC0A80101 becomes 192.168.1.1.
  for (int i = 0; i < 4; ++i) address.bytes[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  return address;
}

IpAddress IpAddress::v6(const std::array<std::uint16_t, 8>& pieces) {
  IpAddress address;
  address.family = Family::v6;
  for (int i = 0; i < 8; ++i) {
    // Each 16-bit piece is stored high byte first, so v6_pieces reads the same pieces back.
    address.bytes[2 * i] = static_cast<std::uint8_t>(pieces[i] >> 8);
    address.bytes[2 * i + 1] = static_cast<std::uint8_t>(pieces[i] & 0xff);
  }
  return address;
}

std::uint32_t IpAddress::v4_value() const {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

std::array<std::uint16_t, 8> IpAddress::v6_pieces() const {
  std::array<std::uint16_t, 8> pieces{};
  for (int i = 0; i < 8; ++i) {
    pieces[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  }
  return pieces;
}

std::string IpAddress::text() const {
  if (family == Family::v6)
    return serialise_ipv6(*this);
  return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  // Any colon selects IPv6. Each byte is widened unchanged to a code point, which is faithful only
  // for ASCII, so a byte of 0x80 or above fails at once.
  if (text.find(':') != std::string_view::npos) {
    std::u32string wide;
    for (char c : text) {
      if (static_cast<unsigned char>(c) >= 0x80)
        return std::nullopt;
      wide.push_back(static_cast<char32_t>(c));
    }
    return detail::parse_ipv6(wide);
  }
  // Only the plain dotted quad: other number forms are ambiguous outside a URL.
  std::vector<std::string_view> parts = split_on_dots(text);
  if (parts.size() != 4)
    return std::nullopt;
  std::uint32_t value = 0;
  for (std::string_view part : parts) {
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0'))
      return std::nullopt;
    if (part.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    unsigned number = 0;
    for (char c : part) number = number * 10 + static_cast<unsigned>(c - '0');
    if (number > 255)
      return std::nullopt;
    // Each part is at most 255 here, so four shifts fill exactly 32 bits.
    value = (value << 8) | number;
  }
  return IpAddress::v4(value);
}

namespace detail {

std::optional<IpAddress> parse_ipv6(std::u32string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  size_t pointer = 0;
  // at() returns k_eof for any index past the end, so lookahead such as at(pointer + 1) needs no
  // bounds check.
  auto at = [&](size_t i) -> char32_t { return i < input.size() ? input[i] : char32_t(-1); };
  constexpr char32_t k_eof = char32_t(-1);

  // A leading colon must be "::". Piece 0 stays zero, and compress records where later pieces
  // start. For "::1" the 1 lands in piece 1, and the final shift moves it to piece 7.
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':')
      return std::nullopt;
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(pointer) != k_eof) {
    if (piece_index == 8)
      return std::nullopt;
    // A second "::" fails. The index skips one zero piece that the compression stands for, so
    // "1::2" stores 1 in piece 0 and 2 in piece 2.
    if (at(pointer) == ':') {
      if (compress != -1)
        return std::nullopt;
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits are read per piece; a fifth digit stays at the pointer and fails
    // below as an unexpected character.
    while (length < 4 && at(pointer) != k_eof && hex_digit_value(at(pointer)) >= 0) {
      value = value * 0x10 + static_cast<unsigned>(hex_digit_value(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0)
        return std::nullopt;
      // The digits just read were the first IPv4 number, so the pointer goes back to reread them
      // as decimal. The tail needs two pieces, hence the failure past index 6.
      pointer -= static_cast<size_t>(length);
      if (piece_index > 6)
        return std::nullopt;
      int numbers_seen = 0;
      while (at(pointer) != k_eof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(pointer)))
          return std::nullopt;
        while (is_ascii_digit(at(pointer))) {
          int number = static_cast<int>(at(pointer) - '0');
          // A number that starts with 0 may have no further digits, so "01" fails while "0" is
          // fine; each number is checked against 255 as it grows.
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255)
            return std::nullopt;
          ++pointer;
        }
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4)
          ++piece_index;
      }
      if (numbers_seen != 4)
        return std::nullopt;
      break;
    } else if (at(pointer) == ':') {
      ++pointer;
      // A single trailing colon, as in "1:", fails here; "1::" instead reaches the compress branch
      // on the next pass.
      if (at(pointer) == k_eof)
        return std::nullopt;
    } else if (at(pointer) != k_eof) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // Moves the pieces written after the compression point to the end, last one first. For "::1",
    // compress is 1 and piece_index is 2, so one swap exchanges pieces 7 and 1.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return IpAddress::v6(address);
}

std::optional<std::string> parse_host(std::u32string_view input, bool is_opaque) {
  // Brackets mean IPv6 whatever is_opaque says, and the address is written back out in its
  // canonical form, so "[0:0::1]" becomes "[::1]".
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2)
      return std::nullopt;
    std::optional<IpAddress> address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address)
      return std::nullopt;
    // Built by appending: GCC 12 at -O3 warns falsely about "[" + text + "]".
    std::string bracketed = "[";
    bracketed += address->text();
    bracketed += ']';
    return bracketed;
  }
  // Opaque hosts keep their case and characters; only code points in the C0 control percent-encode
  // set are encoded.
  if (is_opaque) {
    std::string out;
    for (char32_t c : input) {
      if (is_forbidden_host_code_point(c))
        return std::nullopt;
      percent_encode(out, c, EncodeSet::c0_control);
    }
    return out;
  }
  std::string bytes;
  for (char32_t c : input) platform::append_utf8(bytes, c);
  // Percent-decoding works on UTF-8 bytes, so "%C3%A9" becomes é before the IDNA step. Decoded
  // bytes that are not valid UTF-8 go through lossy_utf8 instead of failing the host.
  std::string domain = platform::lossy_utf8(percent_decode(bytes));
  std::optional<std::string> ascii_domain = domain_to_ascii(domain);
  if (!ascii_domain)
    return std::nullopt;
  for (char c : *ascii_domain) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
      return std::nullopt;
  }
  if (ends_in_a_number(*ascii_domain)) {
    std::optional<IpAddress> address = parse_ipv4(*ascii_domain);
    if (!address)
      return std::nullopt;
    return address->text();
  }
  return ascii_domain;
}

}  // namespace detail

}  // namespace pennowl::web
