#pragma once

#include <memory>

// Owners for the handles C libraries give out (libcurl, ICU, libc, GLib, ...): each handle is
// wrapped on the line that obtains it, so no early return can leak it, and released by the
// library's own function.
//
//   platform::Owned<CURL, curl_easy_cleanup> curl(curl_easy_init());

namespace pennowl::platform {

// A deleter that hands the pointer to `release`.
template <auto release>
struct ReleaseWith {
  void operator()(auto* handle) const { release(handle); }
};

// A `T*` released with `release` when it goes out of scope (a null pointer is never released).
template <typename T, auto release>
using Owned = std::unique_ptr<T, ReleaseWith<release>>;

}  // namespace pennowl::platform
