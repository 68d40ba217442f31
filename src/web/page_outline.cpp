#include "web/page_outline.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <unordered_map>

#include "platform/ascii.hpp"
#include "platform/utf8.hpp"
#include "web/html_tags.hpp"
#include "web/markup.hpp"

namespace pennowl::web::detail {

namespace {

// A form holding at least this much prose is the page itself (some sites wrap every page in
// one), not a search box, a comment box or a sign-up form with its few lines of terms.
constexpr std::uint32_t k_form_prose_minimum = 1000;

// A run of text counts as prose from this many characters that are not link text, or from
// `k_unmarked_prose_minimum` when it holds no comma or full stop.
constexpr std::uint32_t k_prose_minimum = 25;
constexpr std::uint32_t k_unmarked_prose_minimum = 80;

// Elements nest at most this deep; a deeper one ends the innermost open element first and
// becomes its sibling, as browsers cap the depth of what they build. Real pages stay far below.
constexpr size_t k_max_depth = 512;

// ---- characters ----

using platform::is_ascii_alpha;

// A comma or full stop beyond ASCII at `i`: the ideographic ones (U+3001, U+3002), the
// fullwidth comma (U+FF0C) and the Arabic comma (U+060C).
bool is_wide_mark(std::string_view text, size_t i) {
  std::string_view rest = text.substr(i);
  return rest.starts_with("\xE3\x80\x81") || rest.starts_with("\xE3\x80\x82") ||
         rest.starts_with("\xEF\xBC\x8C") || rest.starts_with("\xD8\x8C");
}

struct TextCount {
  std::uint32_t chars = 0;  // characters other than ASCII white space
  std::uint32_t marks = 0;  // commas and full stops, also the CJK and Arabic ones
};

// Adds the counts of eight ASCII bytes read as one word, without looking at them one by one:
// this reads every byte of the page's text.
void count_ascii_word(std::uint64_t word, TextCount& count) {
  constexpr std::uint64_t k_ones = 0x0101010101010101ULL;
  constexpr std::uint64_t k_high = 0x8080808080808080ULL;
  // A byte above 0x20 reaches 0x80 when 0x5F is added (ASCII bytes never carry into the next).
  count.chars += static_cast<std::uint32_t>(std::popcount((word + 0x5F * k_ones) & k_high));
  // ',' and '.' differ only in bit 1: both become 0x2E, then zero.
  std::uint64_t mark = (word | 0x02 * k_ones) ^ (0x2E * k_ones);
  std::uint64_t nonzero = (((mark & ~k_high) + ~k_high) | mark) & k_high;
  count.marks += 8 - static_cast<std::uint32_t>(std::popcount(nonzero));
}

TextCount count_text(std::string_view text) {
  TextCount count;
  size_t i = 0;
  while (i < text.size()) {
    if (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        count_ascii_word(word, count);
        i += 8;
        continue;
      }
    }
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      count.chars += byte > 0x20;
      count.marks += (byte == ',') | (byte == '.');
    } else if ((byte & 0xC0) != 0x80) {
      ++count.chars;
      count.marks += is_wide_mark(text, i);
    }
    ++i;
  }
  return count;
}

// Hashing for a map with std::string keys that is searched by std::string_view.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

// ---- the builder ----

struct TextRun {
  std::uint32_t text = 0;
  std::uint32_t link_text = 0;
  std::uint32_t marks = 0;
};

std::uint32_t prose_of(const TextRun& run) {
  std::uint32_t own = run.text - run.link_text;
  if (run.link_text * 2 > run.text || own < k_prose_minimum)
    return 0;
  if (run.marks == 0 && own < k_unmarked_prose_minimum)
    return 0;
  return own;
}

class OutlineBuilder {
 public:
  explicit OutlineBuilder(std::string_view html) : html_(html) {}

  PageOutline build();

 private:
  struct OpenElement {
    // The outline element this one is, or for an inline element that can be read (which gets
    // none of its own: its text is its line's) the element it lies in.
    std::uint32_t element;
    bool owns_element;
    std::uint32_t name;
    // The stack position of the element whose line this one's text joins (itself for a block).
    std::uint32_t line_owner;
    bool is_link;
    // An article, section or main part: headers and footers inside it belong to it.
    bool is_section;
    TextRun run;  // used when this element owns its line
  };

  void read_tag(size_t open, size_t close);
  void on_text(size_t begin, size_t end);
  void on_start_tag(size_t begin, size_t end, const StartTag& tag);
  void on_end_tag(size_t begin, size_t end, std::string_view name);
  void close_implied_by(std::uint32_t name, size_t at);
  // Closes the open elements above the innermost one named `name` at `at`, and that one at
  // `own_end`.
  void close_through(std::uint32_t name, size_t at, size_t own_end);
  void close_top(size_t at);

  std::uint32_t name_id(std::string_view name);
  // The id of a name that is not a known one, given in lower case.
  std::uint32_t other_name_id(std::string_view lower);
  // Stack position of the innermost open element with this name, or 0 (the document) when none.
  std::uint32_t innermost(std::uint32_t name) const;

  std::string_view html_;
  std::vector<OutlineElement> elements_;
  std::vector<OpenElement> stack_;
  std::vector<std::vector<std::uint32_t>> open_positions_;  // by name id
  std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> other_names_;
  std::uint32_t open_links_ = 0;
  std::uint32_t open_sections_ = 0;
  // Set by a script or style element that is still open: it runs to the end of the page (whose
  // end was cut off, or it would have been removed before), so no markup follows.
  bool in_raw_text_ = false;
};

std::uint32_t OutlineBuilder::name_id(std::string_view name) {
  // Names are short: lower-cased on the stack, without an allocation per tag.
  std::array<char, 24> buffer;
  if (name.size() > buffer.size())
    return other_name_id(platform::ascii_lower(name));
  std::transform(name.begin(), name.end(), buffer.begin(),
                 [](char c) { return platform::ascii_lower(c); });
  std::string_view lower(buffer.data(), name.size());
  if (std::uint32_t id = known_tag_id(lower); id != 0)
    return id;
  return other_name_id(lower);
}

std::uint32_t OutlineBuilder::other_name_id(std::string_view lower) {
  if (auto found = other_names_.find(lower); found != other_names_.end())
    return found->second;
  auto id = k_known_names + static_cast<std::uint32_t>(other_names_.size());
  other_names_.emplace(std::string(lower), id);
  open_positions_.resize(id + 1);
  return id;
}

std::uint32_t OutlineBuilder::innermost(std::uint32_t name) const {
  const std::vector<std::uint32_t>& positions = open_positions_[name];
  return positions.empty() ? 0 : positions.back();
}

PageOutline OutlineBuilder::build() {
  open_positions_.resize(k_known_names);
  // Room for an element every few bytes, more than any ordinary page needs, so the outline is
  // not copied as it grows; pages of memory that are never written cost nothing.
  elements_.reserve(1 + html_.size() / 4);
  elements_.push_back(OutlineElement{});
  stack_.push_back(OpenElement{0, true, 0, 0, false, false, {}});
  size_t position = 0;
  while (position < html_.size() && !in_raw_text_) {
    size_t open = find_byte(html_, '<', position);
    if (open == std::string_view::npos)
      break;
    char next = open + 1 < html_.size() ? html_[open + 1] : '\0';
    char after = open + 2 < html_.size() ? html_[open + 2] : '\0';
    bool starts_markup = is_ascii_alpha(next) || next == '!' || next == '?' ||
                         (next == '/' && is_ascii_alpha(after));
    if (!starts_markup) {
      on_text(position, open + 1);
      position = open + 1;
      continue;
    }
    size_t close = find_byte(html_, '>', open + 1);
    // Without a '>' no tag starts here nor later: the rest is text.
    if (close == std::string_view::npos)
      break;
    on_text(position, open);
    read_tag(open, close);
    position = close + 1;
  }
  if (!in_raw_text_)
    on_text(position, html_.size());
  while (stack_.size() > 1) close_top(html_.size());
  close_top(html_.size());
  return PageOutline{std::move(elements_)};
}

void OutlineBuilder::read_tag(size_t open, size_t close) {
  std::string_view inside = html_.substr(open + 1, close - open - 1);
  if (inside.starts_with('!') || inside.starts_with('?'))
    return;  // a declaration or processing instruction
  if (inside.starts_with('/')) {
    std::string_view name = inside.substr(1);
    size_t name_end = 0;
    while (name_end < name.size() && !platform::is_ascii_space(name[name_end]) &&
           name[name_end] != '/')
      ++name_end;
    on_end_tag(open, close + 1, name.substr(0, name_end));
    return;
  }
  on_start_tag(open, close + 1, read_start_tag(inside));
}

void OutlineBuilder::on_text(size_t begin, size_t end) {
  if (end <= begin)
    return;
  TextCount count = count_text(html_.substr(begin, end - begin));
  if (count.chars == 0)
    return;
  OpenElement& top = stack_.back();
  OutlineElement& element = elements_[top.element];
  element.text += count.chars;
  element.kept_text += count.chars;
  TextRun& run = stack_[top.line_owner].run;
  run.text += count.chars;
  run.marks += count.marks;
  if (open_links_ > 0) {
    element.link_text += count.chars;
    run.link_text += count.chars;
  }
}

void OutlineBuilder::on_start_tag(size_t begin, size_t end, const StartTag& tag) {
  std::uint32_t name = name_id(tag.name);
  std::uint16_t traits = traits_of(name);
  close_implied_by(name, begin);
  if (traits & k_void)
    return;
  if (stack_.size() >= k_max_depth)
    close_top(begin);

  // A header or footer outside any article, section or main part is the page's own banner or
  // footer; inside one it is that part's heading or closing lines.
  bool furniture = (traits & k_furniture) != 0 || tag.hidden ||
                   (!tag.role.empty() && is_furniture_role(tag.role)) ||
                   ((name == tags::header || name == tags::footer) && open_sections_ == 0);
  bool inline_level = (traits & k_inline) != 0;
  Landmark landmark = Landmark::none;
  if (name == tags::article) {
    landmark = Landmark::article;
  } else if (name == tags::main || (!tag.role.empty() && is_main_role(tag.role))) {
    landmark = Landmark::main;
  }

  auto position = static_cast<std::uint32_t>(stack_.size());
  bool joins_line = inline_level && !furniture;
  bool is_link = name == tags::a && tag.has_href;
  bool is_section = landmark != Landmark::none || name == tags::section;
  // Readable inline elements only pass their text on to their line; they need no place in the
  // outline, which keeps it small on pages made of links.
  bool owns_element = !joins_line || landmark != Landmark::none;
  const OpenElement& parent = stack_.back();
  stack_.push_back(
      OpenElement{owns_element ? static_cast<std::uint32_t>(elements_.size()) : parent.element,
                  owns_element,
                  name,
                  joins_line ? parent.line_owner : position,
                  is_link,
                  is_section,
                  {}});
  if (owns_element) {
    OutlineElement& element = elements_.emplace_back();
    element.parent = stack_[position - 1].element;
    element.begin = begin;
    element.end = end;
    element.landmark = landmark;
    element.furniture = furniture;
    element.inline_level = inline_level;
  }
  open_positions_[name].push_back(position);
  open_links_ += is_link ? 1 : 0;
  open_sections_ += is_section ? 1 : 0;
  in_raw_text_ = name == tags::script || name == tags::style;
}

void OutlineBuilder::close_implied_by(std::uint32_t name, size_t at) {
  std::uint16_t traits = traits_of(name);
  if (traits & k_closes_paragraph) {
    std::uint32_t paragraph = innermost(tags::p);
    std::uint32_t boundary = std::max({innermost(tags::button), innermost(tags::table),
                                       innermost(tags::td), innermost(tags::th)});
    if (paragraph > boundary)
      close_through(tags::p, at, at);
  }
  if (name == tags::li) {
    if (innermost(tags::li) >
        std::max({innermost(tags::ul), innermost(tags::ol), innermost(tags::menu)}))
      close_through(tags::li, at, at);
  } else if (name == tags::dd || name == tags::dt) {
    std::uint32_t item = std::max(innermost(tags::dd), innermost(tags::dt));
    if (item > innermost(tags::dl))
      close_through(stack_[item].name, at, at);
  } else if (name == tags::tr) {
    if (innermost(tags::tr) > innermost(tags::table))
      close_through(tags::tr, at, at);
  } else if (name == tags::td || name == tags::th) {
    std::uint32_t cell = std::max(innermost(tags::td), innermost(tags::th));
    if (cell > std::max(innermost(tags::tr), innermost(tags::table)))
      close_through(stack_[cell].name, at, at);
  } else if (name == tags::a) {
    // Links do not nest: a new one ends the one still open.
    if (innermost(tags::a) > 0)
      close_through(tags::a, at, at);
  }
}

void OutlineBuilder::on_end_tag(size_t begin, size_t end, std::string_view name) {
  std::uint32_t id = name_id(name);
  // An end tag without an open element of its name is ignored, as browsers do.
  if (open_positions_[id].empty())
    return;
  close_through(id, begin, end);
}

void OutlineBuilder::close_through(std::uint32_t name, size_t at, size_t own_end) {
  while (stack_.size() > 1) {
    bool found = stack_.back().name == name;
    close_top(found ? own_end : at);
    if (found)
      return;
  }
}

void OutlineBuilder::close_top(size_t at) {
  OpenElement top = stack_.back();
  if (!top.owns_element) {
    open_links_ -= top.is_link ? 1 : 0;
    open_sections_ -= top.is_section ? 1 : 0;
    stack_.pop_back();
    open_positions_[top.name].pop_back();
    return;
  }
  OutlineElement& element = elements_[top.element];
  element.end = at;
  element.last = static_cast<std::uint32_t>(elements_.size() - 1);
  auto position = static_cast<std::uint32_t>(stack_.size() - 1);
  if (top.line_owner == position)
    element.prose += prose_of(top.run);
  if (top.name == tags::form && element.prose < k_form_prose_minimum)
    element.furniture = true;
  open_links_ -= top.is_link ? 1 : 0;
  open_sections_ -= top.is_section ? 1 : 0;
  stack_.pop_back();
  if (position == 0)
    return;
  open_positions_[top.name].pop_back();
  // An element without text and without elements inside plays no part in choosing the content
  // nor in what is read of it: it is dropped, which keeps the outline of a page of empty
  // elements small. Furniture stays, as leaving it out also takes its white space.
  if (element.text == 0 && !element.furniture && top.element + 1 == elements_.size()) {
    elements_.pop_back();
    return;
  }
  if (!element.furniture) {
    OutlineElement& parent = elements_[element.parent];
    parent.text += element.text;
    parent.link_text += element.link_text;
    parent.prose += element.prose;
    parent.kept_text += is_link_block(element) ? 0 : element.kept_text;
  }
}

}  // namespace

bool is_link_block(const OutlineElement& element) {
  return !element.inline_level && element.link_text * 2 > element.text &&
         element.prose * 4 < element.text;
}

PageOutline outline_page(std::string_view html) {
  return OutlineBuilder(html).build();
}

}  // namespace pennowl::web::detail
