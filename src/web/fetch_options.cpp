/*
 * Builds the production options: a new public-only resolver and no test certificate authority.
 */
#include "web/fetch_options.hpp"

namespace pennowl::web {

FetchOptions default_fetch_options() {
  return FetchOptions{std::make_shared<PublicOnlyResolver>(), std::nullopt};
}

}  // namespace pennowl::web
