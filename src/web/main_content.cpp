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

std::optional<std::uint32_t> choose_content(const Elements& elements) {
  std::uint32_t total = elements[0].prose;
  if (total < k_minimum_page_prose)
    return std::nullopt;
  if (std::optional<std::uint32_t> article = clear_landmark(elements, Landmark::article))
    return article;
  std::uint32_t scope = clear_landmark(elements, Landmark::main).value_or(0);
  std::uint32_t chosen = densest_block(elements, scope);
  if (elements[chosen].prose < k_content_share * total)
    return std::nullopt;
  return chosen;
}

// A block that is mostly link text and holds little prose: a menu, a list of related stories,
// a row of share buttons.
bool is_link_block(const OutlineElement& element) {
  return !element.inline_level && element.link_text * 2 > element.text &&
         element.prose * 4 < element.text;
}

// The markup of the subtree of `chosen` without its furniture and link blocks. A block left out
// becomes a line break, so the lines around it stay apart; an inline element left out becomes
// nothing, as it would on screen.
std::string content_markup(std::string_view html, const Elements& elements,
                           std::uint32_t chosen) {
  const OutlineElement& root = elements[chosen];
  std::string out;
  out.reserve(root.end - root.begin);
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
  return out;
}

}  // namespace

std::optional<std::string> main_content(std::string_view html) {
  PageOutline outline = outline_page(html);
  std::optional<std::uint32_t> chosen = choose_content(outline.elements);
  if (!chosen)
    return std::nullopt;
  return content_markup(html, outline.elements, *chosen);
}

}  // namespace pennowl::web::detail
