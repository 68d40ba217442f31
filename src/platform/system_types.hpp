#pragma once

#include <cstdint>

// The system's own kinds of values that the operations of this layer hand out, one form per
// system, so that no caller spells out a POSIX or a Windows type.

namespace pennowl::platform {

#ifdef _WIN32
// A HANDLE: an open file, folder, pipe or event.
using NativeHandle = void*;
// Process ids are DWORDs.
using ProcessId = std::int64_t;
#else
// A file descriptor: an open file, folder, pipe or event.
using NativeHandle = int;
// A pid_t.
using ProcessId = int;
#endif

// Permission bits of a new or existing file (0600, 0700, ...). Windows files take their access
// from the folder they are made in; there the bits are taken as a wish and mostly not applied.
using FileMode = std::uint32_t;

}  // namespace pennowl::platform
