/*
 * Closes a native handle, giving 0 when CloseHandle succeeds and -1 when it fails.
 */
#include <windows.h>

#include "platform/file_descriptor.hpp"

namespace pennowl::platform {

int close_native_handle(NativeHandle handle) {
  return ::CloseHandle(handle) ? 0 : -1;
}

}  // namespace pennowl::platform
