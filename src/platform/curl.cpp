/*
 * Runs libcurl's global set-up once per process, and makes easy handles only after it.
 */
#include "platform/curl.hpp"

#include <mutex>

namespace pennowl::platform {

void set_up_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlHandle new_curl_handle() {
  set_up_curl();
  return CurlHandle(curl_easy_init());
}

}  // namespace pennowl::platform
