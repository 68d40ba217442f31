/*
 * Flags a reply that states a unit- or currency-marked number absent from the web text. Every
 * plain number in the web text is collected, then each marked number in the reply is looked up by
 * its exact text, so "3,5" never matches "3.5".
 */
#include "web/web.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/utf8.hpp"
#include "platform/white_space.hpp"

namespace pennowl::web {

bool has_ungrounded_numbers(std::string_view reply, std::string_view web_text) {
  // \d and \s written out as their Unicode classes (RE2's own are ASCII only).
  static const RE2 k_number(R"((\p{Nd}+(?:[.,]\p{Nd}+)?))");
  // Two alternatives: a number then a unit mark, or a currency sign then a number. Only the group
  // of the alternative that matched is non-empty.
  static const RE2 k_marked_number(R"((\p{Nd}+(?:[.,]\p{Nd}+)?))" PENNOWL_WHITE_SPACE_CLASS
                                   R"(*(?:°|º|ø|%|degrees)|[$£€])" PENNOWL_WHITE_SPACE_CLASS
                                   R"(?(\p{Nd}+(?:[.,]\p{Nd}+)?))");

  std::string web = platform::lossy_utf8(web_text);
  std::string said = platform::lossy_utf8(reply);

  std::vector<std::string_view> known;
  re2::StringPiece rest(web);
  re2::StringPiece number;
  while (RE2::FindAndConsume(&rest, k_number, &number)) known.push_back(number);

  rest = said;
  re2::StringPiece before_mark;
  re2::StringPiece after_currency;
  while (RE2::FindAndConsume(&rest, k_marked_number, &before_mark, &after_currency)) {
    // "20 %" fills before_mark with "20"; "$12.50" fills after_currency with "12.50".
    std::string_view stated = !before_mark.empty() ? before_mark : after_currency;
    if (std::find(known.begin(), known.end(), stated) == known.end())
      return true;
  }
  return false;
}

}  // namespace pennowl::web
