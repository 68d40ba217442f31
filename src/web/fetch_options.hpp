#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "web/policy.hpp"

// What every HTTP request of the web subsystem is given, whether it reads a page or downloads a
// file: who resolves host names, and (for tests only) which certificates to trust.

namespace pennowl::web {

inline constexpr std::string_view k_user_agent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Pennowl/1.0";

struct FetchOptions {
  // Every host name of every hop is resolved here; production uses `PublicOnlyResolver`.
  std::shared_ptr<const Resolver> resolver;
  // Tests only: a certificate authority file trusted instead of the system's store. Production
  // never sets it, so certificates are always checked against the system's roots.
  std::optional<std::string> test_certificate_authority;
};

// The options of every real request: the public-only resolver over the system's look-up.
FetchOptions default_fetch_options();

}  // namespace pennowl::web
