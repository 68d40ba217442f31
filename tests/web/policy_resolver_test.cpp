#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "web/policy.hpp"

namespace pennowl::web {
namespace {

// Answers names from a table and records what it was asked.
class FakeLookup final : public SystemLookup {
 public:
  explicit FakeLookup(std::map<std::string, std::vector<std::string>> answers)
      : answers_(std::move(answers)) {}

  std::expected<std::vector<SocketAddress>, std::string> look_up(
      std::string_view name, std::uint16_t port) const override {
    {
      std::lock_guard lock(mutex_);
      asked_.emplace_back(name);
    }
    auto found = answers_.find(std::string(name));
    if (found == answers_.end())
      return std::unexpected(std::string("Name or service not known"));
    std::vector<SocketAddress> addresses;
    for (const std::string& text : found->second) {
      addresses.push_back({*parse_ip_address(text), port});
    }
    return addresses;
  }

  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::map<std::string, std::vector<std::string>> answers_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> asked_;
};

SocketAddress at(const char* address, std::uint16_t port) {
  return {*parse_ip_address(address), port};
}

TEST(PublicOnlyResolver, RefusesAPublicLookingNameThatResolvesToLoopback) {
  auto lookup = std::make_shared<FakeLookup>(
      std::map<std::string, std::vector<std::string>>{{"news.example.com", {"127.0.0.1"}}});
  PublicOnlyResolver resolver(lookup);
  auto result = resolver.resolve("news.example.com", 443);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "that address is not a public website");
  EXPECT_EQ(lookup->asked(), std::vector<std::string>{"news.example.com"});
  // The name itself passes the address policy; only the resolver sees where it leads.
  EXPECT_TRUE(validate_web_address("https://news.example.com/").has_value());
}

TEST(PublicOnlyResolver, KeepsOnlyPublicAnswersInLookupOrder) {
  auto lookup = std::make_shared<FakeLookup>(std::map<std::string, std::vector<std::string>>{
      {"mixed.example",
       {"10.0.0.5", "93.184.216.34", "::1", "2606:2800:220:1::1", "::ffff:192.168.1.1",
        "198.18.0.1"}},
      {"private.example", {"192.168.1.10", "fd00::1", "169.254.169.254"}}});
  PublicOnlyResolver resolver(lookup);
  auto mixed = resolver.resolve("mixed.example", 8080);
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(*mixed,
            (std::vector<SocketAddress>{at("93.184.216.34", 8080), at("2606:2800:220:1::1", 8080),
                                        at("198.18.0.1", 8080)}));
  EXPECT_EQ(resolver.resolve("private.example", 443).error(),
            "that address is not a public website");
}

TEST(PublicOnlyResolver, PassesLookupFailuresOnUnchanged) {
  auto lookup = std::make_shared<FakeLookup>(std::map<std::string, std::vector<std::string>>{});
  PublicOnlyResolver resolver(lookup);
  EXPECT_EQ(resolver.resolve("missing.example", 443).error(), "Name or service not known");
}

TEST(PublicOnlyResolver, AddressLiteralsResolveToThemselvesWithoutALookup) {
  auto lookup = std::make_shared<FakeLookup>(std::map<std::string, std::vector<std::string>>{});
  PublicOnlyResolver resolver(lookup);
  EXPECT_EQ(*resolver.resolve("8.8.8.8", 443), std::vector<SocketAddress>{at("8.8.8.8", 443)});
  EXPECT_EQ(*resolver.resolve("[2001:db8::1]", 80),
            std::vector<SocketAddress>{at("2001:db8::1", 80)});
  EXPECT_EQ(resolver.resolve("127.0.0.1", 80).error(), "that address is not a public website");
  EXPECT_EQ(resolver.resolve("[::ffff:127.0.0.1]", 80).error(),
            "that address is not a public website");
  EXPECT_TRUE(lookup->asked().empty());
}

// The real system look-up of address literals needs no network.
TEST(OsLookup, AnswersNumericHostsLocally) {
  OsLookup lookup;
  auto loopback = lookup.look_up("127.0.0.1", 8443);
  ASSERT_TRUE(loopback.has_value()) << loopback.error();
  EXPECT_EQ(*loopback, std::vector<SocketAddress>{at("127.0.0.1", 8443)});
  EXPECT_EQ(PublicOnlyResolver().resolve("localhost", 80).error(),
            "that address is not a public website");
}

}  // namespace
}  // namespace pennowl::web
