#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// UTF-8 text and the Unicode character classes the program's text rules use.

namespace pennowl::platform {

bool is_valid_utf8(std::string_view bytes);
bool is_ascii(std::string_view text);

// Decodes invalid sequences as U+FFFD, one per maximal invalid subpart (as browsers do). Valid
// text comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

// Number of Unicode scalar values in valid UTF-8 text.
size_t count_chars(std::string_view text);

// The first `count` scalar values of valid UTF-8 text (all of it when shorter).
std::string_view first_chars(std::string_view text, size_t count);

// Byte offset of the scalar value with index `count` (text.size() when shorter).
size_t byte_offset_of_char(std::string_view text, size_t count);

// Decodes the scalar value at `position` and advances past it; nullopt (and one byte skipped)
// on an invalid sequence.
std::optional<char32_t> next_code_point(std::string_view text, size_t& position);

void append_utf8(std::string& out, char32_t code_point);

// The text without NUL and the other C0 control characters but tab and line feed. What goes
// into a prompt or a memory file passes through here: a NUL would cut the runner's argument
// list short at that point, and the others are terminal and line tricks.
std::string without_control_characters(std::string_view text);

// Lower-cases A-Z only: for protocol text (media types, tag and attribute names, host names).
std::string ascii_lower(std::string_view text);

// Full Unicode lower and upper case mappings (root locale), for valid UTF-8 text.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Full Unicode case folding (ß and SS both fold to ss, Σ, σ and ς to σ), for matching text
// whatever its case in any script. Invalid bytes are kept as they are.
std::string case_fold(std::string_view text);
// The same into `out`, whose memory is reused: for folding many texts in a row.
void case_fold_into(std::string_view text, std::string& out);

// Appends the case folding of one scalar value: case_fold one character at a time, for callers
// that need to know which folded bytes came from which character.
void append_case_folded(std::string& out, char32_t code_point);

// ---- character classes ----

// The White_Space property: tab to carriage return, space, U+0085, no-break and other spaces,
// the line and paragraph separators.
bool is_white_space(char32_t code_point);

// Letters and digits of any script: Alphabetic, or a number category (Nd, Nl, No).
bool is_letter_or_digit(char32_t code_point);

// The word characters the text patterns spell out as [\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}]: letters,
// marks, decimal and letter numbers, connector punctuation. Code that stands in for a pattern's
// Unicode word boundary asks this.
bool is_word_char(char32_t code_point);

// The word characters of Unicode regular expressions' \w (Unicode Technical Standard #18):
// Alphabetic, marks, decimal numbers, connector punctuation and the two joiners.
bool is_uts18_word_char(char32_t code_point);

// Orders names as a case-insensitive listing would: lower-cased names compared byte by byte,
// ties broken by the names' own bytes. Invalid UTF-8 is compared in its lossy form. For sorting
// many names, compute name_sort_key once per name and compare (key, name) pairs.
std::string name_sort_key(std::string_view name);
bool name_order_less(std::string_view a, std::string_view b);

}  // namespace pennowl::platform
