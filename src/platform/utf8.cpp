#include "platform/utf8.hpp"

#include <unicode/casemap.h>
#include <unicode/stringoptions.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/ascii.hpp"
#include "platform/release_with.hpp"

namespace pennowl::platform {

namespace {

constexpr char32_t k_replacement = 0xFFFD;

// Length of the valid sequence at `position`, or the length of the maximal invalid subpart
// (at least 1) as a negative number.
int sequence_length(std::string_view text, size_t position) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(position);
  if (lead < 0x80)
    return 1;
  int needed;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0)
      low = 0xA0;
    if (lead == 0xED)
      high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0)
      low = 0x90;
    if (lead == 0xF4)
      high = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= needed; ++i) {
    if (position + i >= text.size())
      return -i;
    unsigned char next = byte(position + i);
    if (next < low || next > high)
      return -i;
    low = 0x80;
    high = 0xBF;
  }
  return needed + 1;
}

// The length of the longest valid start of `bytes`. Most text is valid and mostly ASCII: eight
// bytes are checked at a time while they are all ASCII.
size_t valid_prefix_length(std::string_view bytes) {
  size_t position = 0;
  while (position < bytes.size()) {
    if (position + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + position, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        position += 8;
        continue;
      }
    }
    int length = sequence_length(bytes, position);
    if (length < 0)
      break;
    position += static_cast<size_t>(length);
  }
  return position;
}

// Opening a case map costs far more than mapping a short name, and names are mapped by the
// thousand when a folder is sorted, so each thread keeps one.
UCaseMap* thread_case_map() {
  thread_local Owned<UCaseMap, ucasemap_close> map;
  if (!map) {
    UErrorCode status = U_ZERO_ERROR;
    Owned<UCaseMap, ucasemap_close> opened(ucasemap_open("", 0, &status));
    if (U_SUCCESS(status))
      map = std::move(opened);
  }
  return map.get();
}

enum class Case { lower, upper };

std::string case_map(std::string_view text, Case target) {
  const bool upper = target == Case::upper;
  // The root locale maps ASCII letters to ASCII letters and nothing else in ASCII.
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (upper && c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
      if (!upper)
        c = ascii_lower(c);
    }
    return out;
  }
  UCaseMap* map = thread_case_map();
  if (map == nullptr)
    return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  std::string out(text.size() * 3 + 16, '\0');
  auto run = [&]() {
    status = U_ZERO_ERROR;
    return upper ? ucasemap_utf8ToUpper(map, out.data(), static_cast<int32_t>(out.size()),
                                        text.data(), static_cast<int32_t>(text.size()), &status)
                 : ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()),
                                        text.data(), static_cast<int32_t>(text.size()), &status);
  };
  int32_t length = run();
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<size_t>(length));
    length = run();
  }
  if (U_FAILURE(status))
    return std::string(text);
  out.resize(static_cast<size_t>(length));
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  return valid_prefix_length(bytes) == bytes.size();
}

std::string lossy_utf8(std::string_view bytes) {
  size_t position = valid_prefix_length(bytes);
  if (position == bytes.size())
    return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  out.append(bytes.substr(0, position));
  while (position < bytes.size()) {
    int length = sequence_length(bytes, position);
    if (length > 0) {
      out.append(bytes.substr(position, static_cast<size_t>(length)));
      position += static_cast<size_t>(length);
    } else {
      append_utf8(out, k_replacement);
      position += static_cast<size_t>(-length);
    }
  }
  return out;
}

size_t count_chars(std::string_view text) {
  size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
      ++count;
  }
  return count;
}

size_t byte_offset_of_char(std::string_view text, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count)
        return i;
      ++seen;
    }
  }
  return text.size();
}

std::string_view first_chars(std::string_view text, size_t count) {
  return text.substr(0, byte_offset_of_char(text, count));
}

std::optional<char32_t> next_code_point(std::string_view text, size_t& position) {
  int length = sequence_length(text, position);
  if (length < 0) {
    position += static_cast<size_t>(-length);
    return std::nullopt;
  }
  auto byte = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
  char32_t value;
  switch (length) {
    case 1:
      value = byte(position);
      break;
    case 2:
      value = ((byte(position) & 0x1F) << 6) | (byte(position + 1) & 0x3F);
      break;
    case 3:
      value = ((byte(position) & 0x0F) << 12) | ((byte(position + 1) & 0x3F) << 6) |
              (byte(position + 2) & 0x3F);
      break;
    default:
      value = ((byte(position) & 0x07) << 18) | ((byte(position + 1) & 0x3F) << 12) |
              ((byte(position + 2) & 0x3F) << 6) | (byte(position + 3) & 0x3F);
      break;
  }
  position += static_cast<size_t>(length);
  return value;
}

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

std::string without_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 || c == '\t' || c == '\n')
      out.push_back(c);
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_letter_or_digit(char32_t c) {
  if (c < 0x80)
    return is_ascii_alpha(c) || is_ascii_digit(c);
  auto code_point = static_cast<UChar32>(c);
  return u_hasBinaryProperty(code_point, UCHAR_ALPHABETIC) ||
         (U_GET_GC_MASK(code_point) & U_GC_N_MASK) != 0;
}

bool is_word_char(char32_t c) {
  if (c < 0x80)
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_';
  constexpr std::uint32_t k_word_categories =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK | U_GC_NL_MASK | U_GC_PC_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & k_word_categories) != 0;
}

bool is_uts18_word_char(char32_t c) {
  auto code_point = static_cast<UChar32>(c);
  return u_hasBinaryProperty(code_point, UCHAR_ALPHABETIC) ||
         (U_GET_GC_MASK(code_point) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0 ||
         u_hasBinaryProperty(code_point, UCHAR_JOIN_CONTROL);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string to_lower(std::string_view text) {
  return case_map(text, Case::lower);
}
std::string to_upper(std::string_view text) {
  return case_map(text, Case::upper);
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80)
      return false;
  }
  return true;
}

namespace {

// The full case folding of one character, asked of ICU.
std::string fold_with_icu(char32_t code_point) {
  std::string one;
  append_utf8(one, code_point);
  UCaseMap* map = thread_case_map();
  // Full folding turns one character into at most three.
  char folded[16];
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = map == nullptr
                       ? -1
                       : ucasemap_utf8FoldCase(map, folded, sizeof folded, one.data(),
                                               static_cast<int32_t>(one.size()), &status);
  if (length < 0 || U_FAILURE(status) || static_cast<size_t>(length) > sizeof folded)
    return one;
  return std::string(folded, static_cast<size_t>(length));
}

// The folding of every character of the Basic Multilingual Plane, worked out once: a search
// folds whole chat histories, and asking ICU a character at a time would cost most of it.
struct PlaneFolds {
  std::vector<std::uint32_t> start;  // where each character's folding begins in `bytes`
  std::string bytes;
};

const PlaneFolds& plane_folds() {
  static const PlaneFolds folds = [] {
    PlaneFolds made;
    made.start.reserve(0x10001);
    for (char32_t c = 0; c < 0x10000; ++c) {
      made.start.push_back(static_cast<std::uint32_t>(made.bytes.size()));
      bool surrogate = c >= 0xD800 && c <= 0xDFFF;
      if (c < 0x80)
        made.bytes.push_back(ascii_lower(static_cast<char>(c)));
      else if (!surrogate)
        made.bytes += fold_with_icu(c);
    }
    made.start.push_back(static_cast<std::uint32_t>(made.bytes.size()));
    return made;
  }();
  return folds;
}

// Writes the folding of `text` from `room` on, where there is room for three bytes of each of
// its bytes, and gives the length written.
size_t fold_into_room(std::string_view text, char* const room) {
  char* target = room;
  size_t position = 0;
  while (position < text.size()) {
    // Eight ASCII bytes at a time: each A-Z gets the 0x20 bit (its high bit is set by both
    // sums only for bytes from 'A' to 'Z').
    if (position + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + position, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        std::uint64_t at_least_a = word + 0x3f3f3f3f3f3f3f3fULL;
        std::uint64_t above_z = word + 0x2525252525252525ULL;
        word |= ((at_least_a & ~above_z) & 0x8080808080808080ULL) >> 2;
        std::memcpy(target, &word, sizeof word);
        target += 8;
        position += 8;
        continue;
      }
    }
    auto byte = static_cast<unsigned char>(text[position]);
    if (byte < 0x80) {
      *target++ = ascii_lower(static_cast<char>(byte));
      ++position;
      continue;
    }
    size_t start = position;
    std::optional<char32_t> code_point = next_code_point(text, position);
    std::string_view folded = text.substr(start, position - start);
    std::string other_plane;
    if (code_point && *code_point < 0x10000) {
      const PlaneFolds& folds = plane_folds();
      std::uint32_t begin = folds.start[*code_point];
      folded = std::string_view(folds.bytes).substr(begin, folds.start[*code_point + 1] - begin);
    } else if (code_point) {
      other_plane = fold_with_icu(*code_point);
      folded = other_plane;
    }
    std::memcpy(target, folded.data(), folded.size());
    target += folded.size();
  }
  return static_cast<size_t>(target - room);
}

}  // namespace

void case_fold_into(std::string_view text, std::string& out) {
  // Full folding makes at most three bytes of one (a two-byte letter into three characters).
  // The room is not filled first: a buffer kept for the next text would pay for that each time.
  out.resize_and_overwrite(text.size() * 3,
                           [text](char* const room, size_t) { return fold_into_room(text, room); });
}

std::string case_fold(std::string_view text) {
  std::string out;
  case_fold_into(text, out);
  return out;
}

void append_case_folded(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(ascii_lower(static_cast<char>(code_point)));
    return;
  }
  if (code_point >= 0x10000) {
    out += fold_with_icu(code_point);
    return;
  }
  const PlaneFolds& folds = plane_folds();
  std::uint32_t begin = folds.start[code_point];
  out.append(folds.bytes, begin, folds.start[code_point + 1] - begin);
}

std::string name_sort_key(std::string_view name) {
  return is_valid_utf8(name) ? to_lower(name) : to_lower(lossy_utf8(name));
}

bool name_order_less(std::string_view a, std::string_view b) {
  std::string lower_a = name_sort_key(a);
  std::string lower_b = name_sort_key(b);
  if (lower_a != lower_b)
    return lower_a < lower_b;
  return a < b;
}

}  // namespace pennowl::platform
