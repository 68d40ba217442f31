#pragma once

#include <curl/curl.h>

#include "platform/release_with.hpp"

// libcurl for every part that makes HTTP requests: its process-wide set-up, done once, and
// owners for its handles.

namespace pennowl::platform {

using CurlHandle = Owned<CURL, curl_easy_cleanup>;
using CurlMulti = Owned<CURLM, curl_multi_cleanup>;
using CurlList = Owned<curl_slist, curl_slist_free_all>;

// Sets up libcurl's process-wide state the first time it is called; any thread may call it, as
// often as it likes. A thread that lives as long as the process should call it before it
// starts: what the TLS library keeps for the thread that set it up is freed when that thread
// ends, and a thread that never ends would keep it past the library's own clean-up.
void set_up_curl();

// A new easy handle, libcurl set up first; null when libcurl could not make one.
CurlHandle new_curl_handle();

}  // namespace pennowl::platform
