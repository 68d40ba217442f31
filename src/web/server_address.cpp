/*
 * Checks a server address a user typed and turns it into a canonical http or https base address.
 * check_server_address runs text checks first, then parse_url, then rules on the parsed record. It
 * returns the first refusal message it meets, or a ServerAddress built from the parsed parts.
 */
#include "platform/utf8.hpp"
#include "platform/white_space.hpp"
#include "web/policy.hpp"
#include "web/web.hpp"

namespace pennowl::web {

namespace {

constexpr size_t k_length_limit = 2000;

// True for any C0 control, DEL, C1 control or white space. It is also true for bytes that do not
// decode as UTF-8, since next_code_point then yields nothing. The loop relies on next_code_point
// moving position forward.
bool has_control_or_white_space(std::string_view text) {
  for (size_t position = 0; position < text.size();) {
    std::optional<char32_t> code_point = platform::next_code_point(text, position);
    if (!code_point || *code_point < 0x20 || (*code_point >= 0x7F && *code_point < 0xA0) ||
        platform::is_white_space(*code_point)) {
      return true;
    }
  }
  return false;
}

std::unexpected<std::string> refused(std::string_view why) {
  return std::unexpected(std::string(why));
}

}  // namespace

std::expected<ServerAddress, std::string> check_server_address(std::string_view input) {
  std::string_view text = platform::trim(input);
  if (text.empty())
    return refused("Enter the server's address, such as http://192.168.1.20:8080.");
  if (text.size() > k_length_limit)
    return refused("That address is too long.");
  if (has_control_or_white_space(text))
    return refused("The address may not hold spaces or control characters.");
  // Without "scheme://" the parser would read "host:8080" as the scheme "host".
  if (text.find("://") == std::string_view::npos)
    return refused("The address must begin with http:// or https://.");
  std::expected<Url, std::string> url = parse_url(text);
  if (!url)
    return refused("That is not a valid address.");
  const UrlRecord& record = url->record;
  if (record.scheme != "http" && record.scheme != "https")
    return refused("The address must begin with http:// or https://.");
  // "http://@host" has an empty user name, which the parser drops: the '@' tells.
  std::string_view authority = text.substr(text.find("://") + 3);
  authority = authority.substr(0, authority.find_first_of("/\\?#"));
  if (!record.username.empty() || !record.password.empty() ||
      authority.find('@') != std::string_view::npos) {
    return refused(
        "The address may not hold a user name or password; the key has a field of its own.");
  }
  if (!record.host || record.host->empty())
    return refused("The address needs a host name or IP address.");
  if (record.query || record.fragment)
    return refused("The address may not hold a query (?…) or a fragment (#…).");
  if (record.port && *record.port == 0)
    return refused("Port 0 is not a port a server can listen on.");

  std::string path = url->pathname();
  while (!path.empty() && path.back() == '/') path.pop_back();
  ServerAddress address;
  address.text = url->protocol() + "//" + url->host() + path;
  address.unencrypted_over_network = record.scheme == "http" && !is_local_host(*record.host);
  return address;
}

}  // namespace pennowl::web
