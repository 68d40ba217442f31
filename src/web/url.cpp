/*
 * Implements the WHATWG basic URL parser, the URL serialiser and the getters. parse_url first
 * turns the input into trimmed UTF-32 with tabs and newlines removed. A Parser then walks it one
 * code point at a time, plus one final end-of-input marker, and dispatches on state_ to one
 * function per state. A state hands a code point to the next state by stepping pointer_ back
 * before the loop advances it. States collect scheme, authority, host, port, path segment and
 * query text in the shared buffer_ until a delimiter arrives, and the finished UrlRecord is
 * wrapped in a Url whose getters build strings from it.
 */
#include "web/url.hpp"

#include <fmt/format.h>

#include "platform/ascii.hpp"
#include "platform/utf8.hpp"
#include "web/percent_encoding.hpp"
#include "web/url_host.hpp"

namespace pennowl::web {

using detail::EncodeSet;
using detail::percent_encode;

namespace {

// Above every Unicode code point, so it cannot collide with a decoded input character. at()
// returns it for any position outside the input.
constexpr char32_t k_eof = char32_t(-1);

// One value per state of the basic parser. step() maps each value to its handler, and every parse
// begins at scheme_start.
enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Special schemes change parsing: a special URL needs a non-empty host, treats '\' like '/', and
// encodes its query with the special query set.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

using platform::ascii_lower;
using platform::equals_ignoring_ascii_case;
using platform::is_ascii_alpha;
using platform::is_ascii_digit;

// Invalid UTF-8 is first replaced lossily, and any code point next_code_point still cannot read
// becomes U+FFFD, so the parser only ever sees code points.
std::u32string decode_input(std::string_view input) {
  std::string valid;
  if (!platform::is_valid_utf8(input)) {
    valid = platform::lossy_utf8(input);
    input = valid;
  }
  std::u32string out;
  out.reserve(input.size());
  size_t position = 0;
  while (position < input.size()) {
    std::optional<char32_t> c = platform::next_code_point(input, position);
    out.push_back(c.value_or(U'\uFFFD'));
  }
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  size_t start = 0;
  size_t end = out.size();
  while (start < end && out[start] <= 0x20) ++start;
  while (end > start && out[end - 1] <= 0x20) --end;
  std::u32string cleaned;
  cleaned.reserve(end - start);
  for (size_t i = start; i < end; ++i) {
    if (out[i] != '\t' && out[i] != '\n' && out[i] != '\r')
      cleaned.push_back(out[i]);
  }
  return cleaned;
}

// Two code points: an ASCII letter, then ':' or '|', such as "C|". The normalised form used in
// path segments has only ':'.
bool is_windows_drive_letter(std::u32string_view text) {
  return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

// "C:/x" and "c|" qualify, but "C:x" does not: after the letter pair only the end of input or a
// '/', '\', '?' or '#' may follow.
bool starts_with_windows_drive_letter(std::u32string_view text) {
  if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2)))
    return false;
  if (text.size() == 2)
    return true;
  char32_t third = text[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

bool is_single_dot_segment(std::string_view segment) {
  return segment == "." || equals_ignoring_ascii_case(segment, "%2e");
}

// Percent-encoded dots count in any mix of case, so "%2E." and ".%2e" both climb one level like
// "..".
bool is_double_dot_segment(std::string_view segment) {
  return segment == ".." || equals_ignoring_ascii_case(segment, ".%2e") ||
         equals_ignoring_ascii_case(segment, "%2e.") ||
         equals_ignoring_ascii_case(segment, "%2e%2e");
}

// Drops the last path segment. A file URL whose only segment is a drive letter such as "C:" keeps
// it, so ".." cannot climb above the drive.
void shorten_path(UrlRecord& url) {
  if (url.scheme == "file" && url.path.size() == 1 &&
      is_normalized_windows_drive_letter(url.path[0])) {
    return;
  }
  if (!url.path.empty())
    url.path.pop_back();
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) platform::append_utf8(out, c);
  return out;
}

// Each Parser serves one parse, since run() moves url_ into its result.
class Parser {
 public:
  Parser(std::u32string input, const Url* base) : input_(std::move(input)), base_(base) {}

  std::expected<Url, std::string> run();

 private:
  char32_t at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<size_t>(i) < input_.size() ? input_[static_cast<size_t>(i)]
                                                            : k_eof;
  }
  // The code points after the current one.
  std::u32string_view remaining() const {
    size_t next = static_cast<size_t>(pointer_ + 1);
    return next <= input_.size() ? std::u32string_view(input_).substr(next) : U"";
  }
  bool remaining_starts_with(char32_t c) const {
    std::u32string_view rest = remaining();
    return !rest.empty() && rest.front() == c;
  }
  bool special() const { return is_special_scheme(url_.scheme); }
  bool base_is_file() const { return base_ != nullptr && base_->record.scheme == "file"; }

  // The code points that end the authority, the host, the port and a path segment: EOF, '/',
  // '?', '#', and '\\' in a special URL.
  bool ends_part(char32_t c) const {
    return c == k_eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
  }
  // On '?' or '#': starts the empty query or fragment and moves to its state. False for any
  // other code point.
  bool begin_query_or_fragment(char32_t c);
  // The base's username, password, host and port.
  void copy_base_authority();

  // Handles one code point in the current state; false when the input is not a URL. Each state
  // of the URL Standard's basic parser has a function of its own, headed by a link to its
  // section.
  bool step(char32_t c);
  bool scheme_start_state(char32_t c);
  bool scheme_state(char32_t c);
  bool no_scheme_state(char32_t c);
  bool special_relative_or_authority_state(char32_t c);
  bool path_or_authority_state(char32_t c);
  bool relative_state(char32_t c);
  bool relative_slash_state(char32_t c);
  bool special_authority_slashes_state(char32_t c);
  bool special_authority_ignore_slashes_state(char32_t c);
  bool authority_state(char32_t c);
  bool host_state(char32_t c);
  bool port_state(char32_t c);
  bool file_state(char32_t c);
  bool file_slash_state(char32_t c);
  bool file_host_state(char32_t c);
  bool path_start_state(char32_t c);
  bool path_state(char32_t c);
  bool opaque_path_state(char32_t c);
  bool query_state(char32_t c);
  bool fragment_state(char32_t c);

  // Null when parsing has no base. The no-scheme state fails in that case before any later state
  // dereferences it.
  const UrlRecord* base() const { return base_ != nullptr ? &base_->record : nullptr; }

  std::u32string input_;
  const Url* base_;
  UrlRecord url_;
  State state_ = State::scheme_start;
  // Scratch text shared by the states: scheme letters, raw authority, host, port digits, the
  // percent-encoded current path segment or raw query code points, depending on the state.
  std::u32string buffer_;
  // Set by the first '@' in the authority. A later '@' is folded into the user info, and an empty
  // host after it fails.
  bool at_sign_seen_ = false;
  // True between '[' and ']' in the host, so the colons of an IPv6 literal are not read as the
  // port separator.
  bool inside_brackets_ = false;
  // Set by the first ':' in the user info. Later code points, colons included, go to the password.
  bool password_token_seen_ = false;
  // Signed so a state can step it back to -1 from position 0; the loop's increment then brings it
  // to 0.
  std::ptrdiff_t pointer_ = 0;
};

std::expected<Url, std::string> Parser::run() {
  // The bound is inclusive, so the last pass feeds k_eof and the states flush buffer_. Handlers
  // may move pointer_ back, so one code point can be handled by several states in turn.
  for (pointer_ = 0; pointer_ <= static_cast<std::ptrdiff_t>(input_.size()); ++pointer_) {
    if (!step(at(pointer_)))
      return std::unexpected(std::string("failure"));
  }
  return Url{std::move(url_)};
}

bool Parser::step(char32_t c) {
  switch (state_) {
    case State::scheme_start:
      return scheme_start_state(c);
    case State::scheme:
      return scheme_state(c);
    case State::no_scheme:
      return no_scheme_state(c);
    case State::special_relative_or_authority:
      return special_relative_or_authority_state(c);
    case State::path_or_authority:
      return path_or_authority_state(c);
    case State::relative:
      return relative_state(c);
    case State::relative_slash:
      return relative_slash_state(c);
    case State::special_authority_slashes:
      return special_authority_slashes_state(c);
    case State::special_authority_ignore_slashes:
      return special_authority_ignore_slashes_state(c);
    case State::authority:
      return authority_state(c);
    case State::host:
      return host_state(c);
    case State::port:
      return port_state(c);
    case State::file:
      return file_state(c);
    case State::file_slash:
      return file_slash_state(c);
    case State::file_host:
      return file_host_state(c);
    case State::path_start:
      return path_start_state(c);
    case State::path:
      return path_state(c);
    case State::opaque_path:
      return opaque_path_state(c);
    case State::query:
      return query_state(c);
    case State::fragment:
      return fragment_state(c);
  }
  return false;
}

bool Parser::begin_query_or_fragment(char32_t c) {
  if (c == '?') {
    url_.query = std::string();
    state_ = State::query;
    return true;
  }
  if (c == '#') {
    url_.fragment = std::string();
    state_ = State::fragment;
    return true;
  }
  return false;
}

void Parser::copy_base_authority() {
  url_.username = base()->username;
  url_.password = base()->password;
  url_.host = base()->host;
  url_.port = base()->port;
}

// https://url.spec.whatwg.org/#scheme-start-state
bool Parser::scheme_start_state(char32_t c) {
  if (is_ascii_alpha(c)) {
    buffer_.push_back(ascii_lower(c));
    state_ = State::scheme;
  } else {
    // Any other first code point means the input has no scheme. Stepping back lets the no-scheme
    // state reread it, as for "/a" against a base.
    state_ = State::no_scheme;
    --pointer_;
  }
  return true;
}

// https://url.spec.whatwg.org/#scheme-state
bool Parser::scheme_state(char32_t c) {
  if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
    buffer_.push_back(ascii_lower(c));
  } else if (c == ':') {
    // The scheme was lower-cased as it was collected, so "HTTP:" gives "http".
    url_.scheme = to_utf8(buffer_);
    buffer_.clear();
    if (url_.scheme == "file") {
      state_ = State::file;
    } else if (special() && base() != nullptr && base()->scheme == url_.scheme) {
      // A special scheme equal to the base's, as in "http:x" against an http base, may be relative
      // to that base.
      state_ = State::special_relative_or_authority;
    } else if (special()) {
      state_ = State::special_authority_slashes;
    } else if (remaining_starts_with('/')) {
      state_ = State::path_or_authority;
      ++pointer_;
    } else {
      // Anything else, such as "mailto:x", takes an opaque path.
      url_.opaque_path = std::string();
      state_ = State::opaque_path;
    }
  } else {
    // A code point outside the scheme set before any ':' means there was no scheme. The parse
    // restarts from the first code point in the no-scheme state, so "example.com/x" without a base
    // fails there.
    buffer_.clear();
    state_ = State::no_scheme;
    pointer_ = -1;
  }
  return true;
}

// https://url.spec.whatwg.org/#no-scheme-state
bool Parser::no_scheme_state(char32_t c) {
  // Without a base, a scheme-less input fails. A base with an opaque path accepts only a fragment,
  // as in "#top" against "mailto:x".
  if (base() == nullptr || (base()->opaque_path && c != '#'))
    return false;
  if (base()->opaque_path && c == '#') {
    url_.scheme = base()->scheme;
    url_.opaque_path = base()->opaque_path;
    url_.query = base()->query;
    url_.fragment = std::string();
    state_ = State::fragment;
  } else if (base()->scheme != "file") {
    state_ = State::relative;
    --pointer_;
  } else {
    state_ = State::file;
    --pointer_;
  }
  return true;
}

// https://url.spec.whatwg.org/#special-relative-or-authority-state
bool Parser::special_relative_or_authority_state(char32_t c) {
  // Two slashes start a fresh authority. Anything else, including a single slash, is resolved
  // relative to the base.
  if (c == '/' && remaining_starts_with('/')) {
    state_ = State::special_authority_ignore_slashes;
    ++pointer_;
  } else {
    state_ = State::relative;
    --pointer_;
  }
  return true;
}

// https://url.spec.whatwg.org/#path-or-authority-state
bool Parser::path_or_authority_state(char32_t c) {
  if (c == '/') {
    state_ = State::authority;
  } else {
    state_ = State::path;
    --pointer_;
  }
  return true;
}

// https://url.spec.whatwg.org/#relative-state
bool Parser::relative_state(char32_t c) {
  // Only reached with a base, so the scheme is the base's from here on.
  url_.scheme = base()->scheme;
  if (c == '/' || (special() && c == '\\')) {
    state_ = State::relative_slash;
  } else {
    copy_base_authority();
    url_.path = base()->path;
    url_.query = base()->query;
    if (!begin_query_or_fragment(c) && c != k_eof) {
      url_.query.reset();
      shorten_path(url_);
      state_ = State::path;
      --pointer_;
    }
  }
  return true;
}

// https://url.spec.whatwg.org/#relative-slash-state
bool Parser::relative_slash_state(char32_t c) {
  if (special() && (c == '/' || c == '\\')) {
    state_ = State::special_authority_ignore_slashes;
  } else if (c == '/') {
    state_ = State::authority;
  } else {
    // A single slash not followed by another, as in "/x", keeps the base's user info, host and
    // port but starts the path afresh.
    copy_base_authority();
    state_ = State::path;
    --pointer_;
  }
  return true;
}

// https://url.spec.whatwg.org/#special-authority-slashes-state
bool Parser::special_authority_slashes_state(char32_t c) {
  // Expects "//" but tolerates its absence. Without a same-scheme base, "http:h" still parses with
  // host "h", since the ignore-slashes state rereads the code point.
  state_ = State::special_authority_ignore_slashes;
  if (c == '/' && remaining_starts_with('/')) {
    ++pointer_;
  } else {
    --pointer_;
  }
  return true;
}

// https://url.spec.whatwg.org/#special-authority-ignore-slashes-state
bool Parser::special_authority_ignore_slashes_state(char32_t c) {
  if (c != '/' && c != '\\') {
    state_ = State::authority;
    --pointer_;
  }
  return true;
}

// https://url.spec.whatwg.org/#authority-state
bool Parser::authority_state(char32_t c) {
  if (c == '@') {
    // A second '@' means the earlier one belonged to the user info, so it goes back in front of
    // the buffer as "%40". Thus "a@b@h" gives user name "a%40b" and host "h".
    if (at_sign_seen_)
      buffer_.insert(0, U"%40");
    at_sign_seen_ = true;
    for (char32_t code_point : buffer_) {
      if (code_point == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      percent_encode(password_token_seen_ ? url_.password : url_.username, code_point,
                     EncodeSet::userinfo);
    }
    buffer_.clear();
  } else if (ends_part(c)) {
    if (at_sign_seen_ && buffer_.empty())
      return false;
    // Steps pointer_ back over the buffered code points and the delimiter, so after the loop's
    // increment the host state rereads them from their start. With no '@', that is the whole
    // authority.
    pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
    buffer_.clear();
    state_ = State::host;
  } else {
    buffer_.push_back(c);
  }
  return true;
}

// https://url.spec.whatwg.org/#host-state
bool Parser::host_state(char32_t c) {
  if (c == ':' && !inside_brackets_) {
    if (buffer_.empty())
      return false;
    std::optional<std::string> host = detail::parse_host(buffer_, !special());
    if (!host)
      return false;
    url_.host = std::move(*host);
    buffer_.clear();
    state_ = State::port;
  } else if (ends_part(c)) {
    --pointer_;
    // Special URLs need a host, while non-special ones pass an empty buffer on to parse_host.
    if (special() && buffer_.empty())
      return false;
    std::optional<std::string> host = detail::parse_host(buffer_, !special());
    if (!host)
      return false;
    url_.host = std::move(*host);
    buffer_.clear();
    state_ = State::path_start;
  } else {
    if (c == '[')
      inside_brackets_ = true;
    if (c == ']')
      inside_brackets_ = false;
    buffer_.push_back(c);
  }
  return true;
}

// https://url.spec.whatwg.org/#port-state
bool Parser::port_state(char32_t c) {
  if (is_ascii_digit(c)) {
    buffer_.push_back(c);
  } else if (ends_part(c)) {
    if (!buffer_.empty()) {
      std::uint32_t port = 0;
      for (char32_t digit : buffer_) {
        // Checking after each digit keeps the value at most 655359, so long digit runs cannot
        // overflow. "h:65536" fails at its last digit.
        port = port * 10 + static_cast<std::uint32_t>(digit - '0');
        if (port > 65535)
          return false;
      }
      std::optional<std::uint16_t> default_for_scheme = default_port(url_.scheme);
      if (default_for_scheme && *default_for_scheme == port) {
        url_.port.reset();
      } else {
        url_.port = static_cast<std::uint16_t>(port);
      }
      buffer_.clear();
    }
    state_ = State::path_start;
    --pointer_;
  } else {
    return false;
  }
  return true;
}

// https://url.spec.whatwg.org/#file-state
bool Parser::file_state(char32_t c) {
  url_.scheme = "file";
  url_.host = std::string();
  if (c == '/' || c == '\\') {
    state_ = State::file_slash;
  } else if (base_is_file()) {
    url_.host = base()->host;
    url_.path = base()->path;
    url_.query = base()->query;
    if (!begin_query_or_fragment(c) && c != k_eof) {
      url_.query.reset();
      if (!starts_with_windows_drive_letter(
              std::u32string_view(input_).substr(static_cast<size_t>(pointer_)))) {
        shorten_path(url_);
      } else {
        url_.path.clear();
      }
      state_ = State::path;
      --pointer_;
    }
  } else {
    state_ = State::path;
    --pointer_;
  }
  return true;
}

// https://url.spec.whatwg.org/#file-slash-state
bool Parser::file_slash_state(char32_t c) {
  if (c == '/' || c == '\\') {
    state_ = State::file_host;
  } else {
    if (base_is_file()) {
      url_.host = base()->host;
      if (!starts_with_windows_drive_letter(
              std::u32string_view(input_).substr(static_cast<size_t>(pointer_))) &&
          !base()->path.empty() && is_normalized_windows_drive_letter(base()->path[0])) {
        url_.path.push_back(base()->path[0]);
      }
    }
    state_ = State::path;
    --pointer_;
  }
  return true;
}

// https://url.spec.whatwg.org/#file-host-state
bool Parser::file_host_state(char32_t c) {
  if (c == k_eof || c == '/' || c == '\\' || c == '?' || c == '#') {
    --pointer_;
    if (is_windows_drive_letter(buffer_)) {
      // The drive letter stays in the buffer and becomes the first path segment.
      state_ = State::path;
    } else if (buffer_.empty()) {
      url_.host = std::string();
      state_ = State::path_start;
    } else {
      std::optional<std::string> host = detail::parse_host(buffer_, false);
      if (!host)
        return false;
      if (*host == "localhost")
        host->clear();
      url_.host = std::move(*host);
      buffer_.clear();
      state_ = State::path_start;
    }
  } else {
    buffer_.push_back(c);
  }
  return true;
}

// https://url.spec.whatwg.org/#path-start-state
bool Parser::path_start_state(char32_t c) {
  if (special()) {
    // For special URLs, one leading '/' or '\' is the delimiter before the path and is consumed.
    // Any other code point is reread as the first code point of the path.
    state_ = State::path;
    if (c != '/' && c != '\\')
      --pointer_;
  } else if (!begin_query_or_fragment(c) && c != k_eof) {
    state_ = State::path;
    if (c != '/')
      --pointer_;
  }
  return true;
}

// https://url.spec.whatwg.org/#path-state
bool Parser::path_state(char32_t c) {
  if (ends_part(c)) {
    // The buffer holds code points that are already percent-encoded, hence ASCII.
    std::string segment = to_utf8(buffer_);
    // A segment also ends at '?', '#' or end of input. Only a slash ending matters below, since a
    // final ".." or "." must leave an empty last segment so the path keeps its trailing '/'.
    bool slash = c == '/' || (special() && c == '\\');
    // "/a/b/../c" gives [a, c]. "/a/.." at end of input gives [""], which serialises as "/".
    if (is_double_dot_segment(segment)) {
      shorten_path(url_);
      if (!slash)
        url_.path.emplace_back();
    } else if (is_single_dot_segment(segment) && !slash) {
      // A final "." leaves an empty last segment: "/a/." gives [a, ""], serialised as "/a/". A "."
      // followed by a slash adds nothing.
      url_.path.emplace_back();
    } else if (!is_single_dot_segment(segment)) {
      // The first segment of a file URL written as "c|" is normalised to "c:".
      if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) {
        segment[1] = ':';
      }
      url_.path.push_back(std::move(segment));
    }
    buffer_.clear();
    begin_query_or_fragment(c);
  } else {
    std::string encoded;
    percent_encode(encoded, c, EncodeSet::path);
    // The encoded bytes are stored one per buffer_ element until the segment ends.
    for (char byte : encoded) buffer_.push_back(static_cast<unsigned char>(byte));
  }
  return true;
}

// https://url.spec.whatwg.org/#cannot-be-a-base-url-path-state (the opaque path state)
bool Parser::opaque_path_state(char32_t c) {
  // Only '?' and '#' end an opaque path; every other code point is appended to it directly.
  if (begin_query_or_fragment(c))
    return true;
  if (c == ' ') {
    // A space right before the query or fragment would be lost to trimming on a later
    // parse of the serialisation, so it is written encoded there.
    if (remaining_starts_with('?') || remaining_starts_with('#')) {
      *url_.opaque_path += "%20";
    } else {
      *url_.opaque_path += ' ';
    }
  } else if (c != k_eof) {
    percent_encode(*url_.opaque_path, c, EncodeSet::c0_control);
  }
  return true;
}

// https://url.spec.whatwg.org/#query-state
bool Parser::query_state(char32_t c) {
  if (c == '#' || c == k_eof) {
    // The query is collected raw and encoded in one go when it ends, using the special query set
    // for special schemes.
    EncodeSet set = special() ? EncodeSet::special_query : EncodeSet::query;
    for (char32_t code_point : buffer_) percent_encode(*url_.query, code_point, set);
    buffer_.clear();
    if (c == '#') {
      url_.fragment = std::string();
      state_ = State::fragment;
    }
  } else {
    buffer_.push_back(c);
  }
  return true;
}

// https://url.spec.whatwg.org/#fragment-state
bool Parser::fragment_state(char32_t c) {
  // The end-of-input pass adds nothing. Every other code point, '#' included, is encoded into the
  // fragment.
  if (c != k_eof)
    percent_encode(*url_.fragment, c, EncodeSet::fragment);
  return true;
}

}  // namespace

// Only these five schemes have a default; "file" and non-special schemes have none.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws")
    return 80;
  if (scheme == "https" || scheme == "wss")
    return 443;
  if (scheme == "ftp")
    return 21;
  return std::nullopt;
}

std::expected<Url, std::string> parse_url(std::string_view input, const Url* base) {
  // base may be null. It is read only during the parse, and the result holds copies of the fields
  // taken from it.
  return Parser(decode_input(input), base).run();
}

bool Url::is_special() const {
  return is_special_scheme(record.scheme);
}

std::uint16_t Url::effective_port() const {
  if (record.port)
    return *record.port;
  return default_port(record.scheme).value_or(0);
}

// The URL serializer (https://url.spec.whatwg.org/#concept-url-serializer).
std::string Url::href() const {
  std::string out = record.scheme + ":";
  if (record.host) {
    out += "//";
    // User info is written only when there is a host, and the ':' only when the password is
    // non-empty: user "u" with an empty password gives "u@".
    if (!record.username.empty() || !record.password.empty()) {
      out += record.username;
      if (!record.password.empty())
        out += ":" + record.password;
      out += '@';
    }
    out += host();
  } else if (!record.opaque_path && record.path.size() > 1 && record.path[0].empty()) {
    // Keeps "web+demo:/.//not-a-host/" from reading back as a URL with a host.
    out += "/.";
  }
  out += pathname();
  if (record.query)
    out += "?" + *record.query;
  if (record.fragment)
    out += "#" + *record.fragment;
  return out;
}

std::string Url::protocol() const {
  return record.scheme + ":";
}
std::string Url::username() const {
  return record.username;
}
std::string Url::password() const {
  return record.password;
}

std::string Url::host() const {
  if (!record.host)
    return {};
  if (!record.port)
    return *record.host;
  return fmt::format("{}:{}", *record.host, *record.port);
}

std::string Url::hostname() const {
  return record.host.value_or(std::string());
}

std::string Url::port() const {
  return record.port ? fmt::format("{}", *record.port) : "";
}

// Each segment gets a leading '/', so [""] gives "/" and an empty list gives "".
std::string Url::pathname() const {
  if (record.opaque_path)
    return *record.opaque_path;
  std::string out;
  for (const std::string& segment : record.path) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  if (!record.query || record.query->empty())
    return {};
  return "?" + *record.query;
}

std::string Url::hash() const {
  if (!record.fragment || record.fragment->empty())
    return {};
  return "#" + *record.fragment;
}

}  // namespace pennowl::web
