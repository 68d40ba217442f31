#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chats/chats.hpp"
#include "platform/appended_file.hpp"

// The small index the chat list is read from: one summary per chat with the stamp of the file
// it was made from. An entry whose stamp no longer matches its file (a line added, a rename, a
// crash halfway) is made again from the file, so the list never believes a stale index.

namespace pennowl::chats::detail {

struct IndexEntry {
  ChatSummary summary;
  platform::FileStamp stamp;
};

ChatSummary summarize(const OpenedChat& chat);

std::string encode_index(const std::vector<IndexEntry>& entries);
// Whatever does not read is left out (and made again from its file).
std::vector<IndexEntry> parse_index(std::string_view text);

// Newest activity first; ties by the newer id.
void sort_newest_first(std::vector<ChatSummary>& chats);

}  // namespace pennowl::chats::detail
