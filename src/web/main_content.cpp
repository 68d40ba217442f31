#include "web/main_content.hpp"

#include <cmath>
#include <vector>

#include "web/page_outline.hpp"

namespace pennowl::web::detail {

namespace {

// A page with less prose than this is read whole: there is no article to tell apart.
constexpr std::uint32_t k_minimum_page_prose = 200;

// A landmark is the page's content when it holds at least this share of the page's prose and
// no other landmark of its kind comes near it.
constexpr double k_landmark_share = 0.5;
constexpr double k_rival_landmark_share = 0.2;

// The chosen content must hold at least this share of the page's prose; otherwise the prose is
// spread over many parts (a list of teasers, a results page) and the whole page is read.
constexpr double k_content_share = 0.4;

// How much a part's score drops for text that is not prose (headings, captions, lists, link
// lists): score = prose * (prose / text) ^ k_density_weight.
constexpr double k_density_weight = 0.5;

using Elements = std::vector<OutlineElement>;

// The next element after the subtree of `index`.
std::uint32_t after_subtree(const Elements& elements, std::uint32_t index) {
  return elements[index].last + 1;
}

// The one landmark of this kind that holds most of the page's prose, if there is exactly one
// such; landmarks inside another of their kind are not looked at.
std::optional<std::uint32_t> clear_landmark(const Elements& elements, Landmark kind) {
  std::uint32_t total = elements[0].prose;
  std::optional<std::uint32_t> best;
  std::uint32_t runner_up = 0;
  for (std::uint32_t i = 1; i < elements.size();) {
    const OutlineElement& element = elements[i];
    if (element.furniture) {
      i = after_subtree(elements, i);
      continue;
    }
    if (element.landmark != kind) {
      ++i;
      continue;
    }
    if (!best || element.prose > elements[*best].prose) {
      runner_up = best ? elements[*best].prose : runner_up;
      best = i;
    } else {
      runner_up = std::max(runner_up, element.prose);
    }
    i = after_subtree(elements, i);
  }
  if (!best)
    return std::nullopt;
  std::uint32_t prose = elements[*best].prose;
  if (prose < k_landmark_share * total || runner_up > k_rival_landmark_share * prose)
    return std::nullopt;
  return best;
}

// Link blocks count against a block too: a block that holds the article among many of them is
// less likely the article's own than one that holds it alone.
double content_score(const OutlineElement& element) {
  if (element.prose == 0 || element.text == 0)
    return 0;
  double density = static_cast<double>(element.prose) / element.text;
  return element.prose * std::pow(density, k_density_weight);
}

// The block in the subtree of `scope` whose prose, weighed by its density, is greatest.
std::uint32_t densest_block(const Elements& elements, std::uint32_t scope) {
  std::uint32_t best = scope;
  double best_score = content_score(elements[scope]);
  for (std::uint32_t i = scope + 1; i <= elements[scope].last;) {
    const OutlineElement& element = elements[i];
    if (element.furniture) {
      i = after_subtree(elements, i);
      continue;
    }
    if (!element.inline_level) {
      double score = content_score(element);
      if (score > best_score) {
        best = i;
        best_score = score;
      }
    }
    ++i;
  }
  return best;
}

// A sibling of the chosen block that is itself mostly prose: the article's lead paragraph
// beside its body, or the second half of a body split around an advertisement.
bool is_prose_sibling(const OutlineElement& element) {
  return !element.furniture && !element.inline_level && !is_link_block(element) &&
         element.prose > 0 && element.prose * 2 >= element.kept_text;
}

// The chosen block and its prose siblings, in document order. Siblings are looked for only
// inside the scope the block was chosen from.
std::vector<std::uint32_t> with_prose_siblings(const Elements& elements, std::uint32_t scope,
                                               std::uint32_t chosen) {
  if (chosen == scope)
    return {chosen};
  std::vector<std::uint32_t> parts;
  std::uint32_t parent = elements[chosen].parent;
  for (std::uint32_t i = parent + 1; i <= elements[parent].last; i = after_subtree(elements, i)) {
    if (i == chosen || is_prose_sibling(elements[i]))
      parts.push_back(i);
  }
  return parts;
}

// The parts of the page that make its content, in document order; none when no part stands out.
std::vector<std::uint32_t> choose_content(const Elements& elements) {
  std::uint32_t total = elements[0].prose;
  if (total < k_minimum_page_prose)
    return {};
  if (std::optional<std::uint32_t> article = clear_landmark(elements, Landmark::article))
    return {*article};
  std::uint32_t scope = clear_landmark(elements, Landmark::main).value_or(0);
  std::vector<std::uint32_t> parts =
      with_prose_siblings(elements, scope, densest_block(elements, scope));
  std::uint32_t prose = 0;
  for (std::uint32_t part : parts) prose += elements[part].prose;
  if (prose < k_content_share * total)
    return {};
  return parts;
}

// Appends the markup of the subtree of `chosen` without its furniture and link blocks. A block left
// out becomes a line break, so the lines around it stay apart; an inline element left out becomes
// nothing, as it would on screen.
void append_content_markup(std::string& out, std::string_view html, const Elements& elements,
                           std::uint32_t chosen) {
  const OutlineElement& root = elements[chosen];
  size_t copied = root.begin;
  for (std::uint32_t i = chosen + 1; i <= root.last;) {
    const OutlineElement& element = elements[i];
    if (!element.furniture && !is_link_block(element)) {
      ++i;
      continue;
    }
    out.append(html.substr(copied, element.begin - copied));
    if (!element.inline_level)
      out.push_back('\n');
    copied = element.end;
    i = after_subtree(elements, i);
  }
  out.append(html.substr(copied, root.end - copied));
}

}  // namespace

std::optional<std::string> main_content(std::string_view html) {
  PageOutline outline = outline_page(html);
  std::vector<std::uint32_t> parts = choose_content(outline.elements);
  if (parts.empty())
    return std::nullopt;
  std::string out;
  for (std::uint32_t part : parts) {
    if (!out.empty())
      out.push_back('\n');
    append_content_markup(out, html, outline.elements, part);
  }
  return out;
}

}  // namespace pennowl::web::detail
