#pragma once

#include <expected>
#include <string>

#include "platform/system_types.hpp"

namespace pennowl::platform {

// The few operations on the entries of an open folder that both the whole-file writes
// (files.hpp) and the pending files (pending_file.hpp) are built on.

// Makes a folder's entries durable (best effort).
void sync_folder(NativeHandle folder_fd);

// Renames `from` to `to` inside an open folder, but never over an existing entry: false when
// `to` is taken (nothing changes then).
std::expected<bool, std::string> rename_without_replacing(NativeHandle folder_fd,
                                                          const std::string& from,
                                                          const std::string& to);

}  // namespace pennowl::platform
