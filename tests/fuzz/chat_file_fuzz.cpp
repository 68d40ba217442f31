// A chat file as a crash, a full disk or a hand edit may leave it, and a search query: the file
// reads without failing, every line counts once (kept or skipped), a new title changes only the
// first line, and a match found is a part of the line that folds to the query.
// The input is the query, a NUL byte, then the file's content.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "chats/chat_format.hpp"
#include "chats/chat_search.hpp"
#include "fuzz_check.hpp"
#include "platform/utf8.hpp"

using namespace pennowl;
using pennowl::fuzz::check;

namespace {

size_t non_empty_lines(std::string_view content) {
  size_t count = 0;
  while (!content.empty()) {
    size_t end = content.find('\n');
    count += end != 0 ? 1 : 0;
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  std::string_view query = split == std::string_view::npos ? "" : input.substr(0, split);
  std::string_view content = split == std::string_view::npos ? input : input.substr(split + 1);

  const std::string id = "1765000000000-00000001";
  chats::OpenedChat chat = chats::detail::parse_chat(id, content);
  size_t lines = non_empty_lines(content);
  check(chat.lines.size() + chat.skipped <= lines, "a line counted twice");
  check(chat.lines.size() + chat.skipped + 1 >= lines, "a line neither kept nor skipped");

  std::string header = chats::detail::encode_header("Title", 1);
  std::string renamed = chats::detail::with_header(content, header);
  check(renamed.starts_with(header), "the new title is not the first line");
  check(std::string_view(renamed).ends_with(
            content.substr(std::min(content.size(), content.find('\n') + 1))) ||
            content.find('\n') == std::string_view::npos,
        "a rename changed more than the first line");
  check(chats::detail::parse_chat(id, renamed).lines.size() >= chat.lines.size(),
        "a rename lost a line");

  chats::detail::FoldedQuery folded(query);
  for (const chats::ChatLine& line : chat.lines) {
    auto found = folded.find_in(line.text);
    if (!found)
      continue;
    check(found->start + found->length <= line.text.size(), "a match outside its line");
    check(folded.may_match(content), "the quick test ruled out a line that matches");
    (void)chats::detail::snippet_around(line.text, *found);
  }
  return 0;
}
