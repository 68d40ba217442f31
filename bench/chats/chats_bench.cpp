// The chat store at the size of a long-kept history: 2,000 chats of 200 lines each in a data
// folder of its own, and one chat of 5,000 lines. Each figure is the median of several runs,
// set against its target and against a baseline measured in the same run on the same files:
//   list_chats          (index current, and after one chat changed)  vs  a stat of every file
//   search_chats        (a rare word, a word in no line, and words that name the records'
//                        keys and values but stand in no line)       vs  reading every file
//   the index rebuilt   (index.json lost or unreadable)               vs  reading every file
//   list_chats after a crash (an index ten lines behind)              vs  a stat of every file
//   open_chat (5,000)                                                vs  reading that file
//   add_chat_line       (synced)                                     vs  a 200-byte write + fsync

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "chats/chat_format.hpp"
#include "chats/chats.hpp"
#include "core/data_dir.hpp"

namespace {

namespace fs = std::filesystem;
using pennowl::Json;
using pennowl::chats::ChatLine;
namespace detail = pennowl::chats::detail;

constexpr int k_chats = 2000;
constexpr int k_lines = 200;
constexpr int k_long_lines = 5000;
constexpr int k_runs = 7;

const char* const k_words[] = {
    "the",     "owl",      "bread",   "garden", "morning", "letter", "river", "window", "coffee",
    "tomato",  "summer",   "notes",   "friend", "project", "plan",   "quiet", "music",  "train",
    "walk",    "remember", "because", "maybe",  "light",   "table",  "story", "little", "reason",
    "October", "bicycle",  "kitchen", "answer", "idea",    "week",   "today", "later",  "again",
    "café",    "größer",   "мысль",   "λέξη",   "rain",    "paper",  "clock", "book",   "chair"};

// Text of `words` words from the list above, seeded so every run writes the same history.
std::string sentence(std::mt19937& random, int words) {
  std::string text;
  std::uniform_int_distribution<size_t> pick(0, std::size(k_words) - 1);
  for (int i = 0; i < words; ++i) {
    if (i > 0)
      text += (i % 12 == 0) ? ".\n" : " ";
    text += k_words[pick(random)];
  }
  return text + ".";
}

Json figures(int index) {
  return Json::array({Json{{"requestId", "r"},
                           {"index", index},
                           {"read_tokens", 812},
                           {"reused_tokens", 2410},
                           {"prompt_ms", 640},
                           {"generated_tokens", 96},
                           {"generation_ms", 3120},
                           {"device", "CPU"}}});
}

// A chat as the store writes it: the person's lines short, the replies longer with figures,
// now and then an activity line; one line in 2,000 holds the rare word.
std::string chat_file(std::mt19937& random, int lines, std::int64_t start, int& rare_left) {
  std::string content = detail::encode_header("", start);
  for (int i = 0; i < lines; ++i) {
    ChatLine line;
    line.time = start + i * 30'000;
    if (i % 10 == 9) {
      line.role = "system";
      line.text = "👀 Dod read notes/" + std::string(k_words[i % std::size(k_words)]) + ".md";
    } else if (i % 2 == 0) {
      line.role = "user";
      line.text = sentence(random, 18);
    } else {
      line.role = "assistant";
      line.text = sentence(random, 70);
      line.calls = figures(0);
    }
    if (rare_left > 0 && random() % 2000 == 0) {
      line.text += " Zephyrine";
      --rare_left;
    }
    content += detail::encode_line(line);
  }
  return content;
}

void write_whole(const fs::path& path, const std::string& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
    std::abort();
  std::fclose(file);
  ::chmod(path.c_str(), 0600);
}

double median_ms(const std::function<void()>& work, int runs = k_runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::ranges::sort(times);
  return times[times.size() / 2];
}

// A target of 0: the figure has none of its own.
void report(const char* what, double ms, double target_ms, const char* baseline, double base_ms) {
  std::string target = target_ms > 0 ? fmt::format("target ≤ {:>5.0f} ms {}", target_ms,
                                                   ms <= target_ms ? "met   " : "MISSED")
                                     : fmt::format("{:<25}", "no target");
  fmt::print("{:<48} {:>9.2f} ms   {}   {} {:.2f} ms (×{:.1f})\n", what, ms, target, baseline,
             base_ms, base_ms > 0 ? ms / base_ms : 0.0);
}

template <typename T>
T must(std::expected<T, std::string> result) {
  if (!result) {
    fmt::print(stderr, "failed: {}\n", result.error());
    std::exit(1);
  }
  return std::move(*result);
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "pennowl-chats-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return 1;
  fs::path base = pattern;
  ::setenv("XDG_DATA_HOME", base.c_str(), 1);
  fs::path folder = pennowl::core::data_dir() / "chats";
  fs::create_directories(folder);

  std::mt19937 random(2026);
  int rare_left = 40;
  std::int64_t now = 1'765'000'000'000;
  std::uint64_t bytes = 0;
  std::vector<std::string> ids;
  for (int i = 0; i < k_chats; ++i) {
    std::int64_t created = now - (k_chats - i) * 3'600'000LL;
    std::string id = detail::make_chat_id(created, static_cast<std::uint32_t>(random()));
    std::string content = chat_file(random, k_lines, created, rare_left);
    bytes += content.size();
    write_whole(folder / detail::chat_file_name(id), content);
    ids.push_back(id);
  }
  int no_rare = 0;
  std::string long_id = detail::make_chat_id(now, 0xabcdef01);
  std::string long_content = chat_file(random, k_long_lines, now, no_rare);
  write_whole(folder / detail::chat_file_name(long_id), long_content);
  fmt::print("{} chats of {} lines ({:.0f} MB) and one of {} lines ({:.1f} MB) in {}\n\n", k_chats,
             k_lines, bytes / 1e6, k_long_lines, long_content.size() / 1e6, folder.string());

  // Baselines: what any implementation has to do at least.
  double stat_all = median_ms([&] {
    for (const auto& entry : fs::directory_iterator(folder)) {
      struct stat info {};
      ::stat(entry.path().c_str(), &info);
    }
  });
  double read_all = median_ms([&] {
    for (const auto& entry : fs::directory_iterator(folder)) {
      FILE* file = std::fopen(entry.path().c_str(), "rb");
      static char buffer[1 << 16];
      while (std::fread(buffer, 1, sizeof buffer, file) > 0) {
      }
      std::fclose(file);
    }
  });
  double read_long = median_ms([&] {
    FILE* file = std::fopen((folder / detail::chat_file_name(long_id)).c_str(), "rb");
    std::string content(long_content.size(), '\0');
    if (std::fread(content.data(), 1, content.size(), file) != content.size())
      std::abort();
    std::fclose(file);
  });
  fs::path plain = folder / "plain.bin";
  std::string two_hundred(200, 'x');
  double synced_write = median_ms(
      [&] {
        int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (::write(fd, two_hundred.data(), two_hundred.size()) < 0)
          std::abort();
        ::fdatasync(fd);
        ::close(fd);
      },
      51);
  fs::remove(plain);

  // The first list reads every file and writes the index; later ones read only the index.
  double first_list = median_ms([&] { must(pennowl::chats::list_chats()); }, 1);
  double list = median_ms([&] {
    if (must(pennowl::chats::list_chats()).size() != k_chats + 1)
      std::abort();
  });
  double list_after_change = median_ms([&] {
    must(pennowl::chats::add_chat_line(ids[random() % ids.size()], "user", "one more line"));
    must(pennowl::chats::list_chats());
  });
  size_t rare_found = 0;
  double search_rare =
      median_ms([&] { rare_found = must(pennowl::chats::search_chats("zephyrine")).size(); });
  double search_absent = median_ms([&] { must(pennowl::chats::search_chats("xylophone")); });
  double search_accents = median_ms([&] { must(pennowl::chats::search_chats("GRÖSSER")); });
  // Words every line's record holds as a key or a value, though no line's text says them.
  const char* const key_words[] = {"text",   "role",  "time",   "title",         "user",
                                   "system", "calls", "device", "reused_tokens", "assistant"};
  std::vector<std::pair<std::string, double>> key_searches;
  for (const char* word : key_words) {
    key_searches.emplace_back(word, median_ms(
                                        [&] {
                                          if (!must(pennowl::chats::search_chats(word)).empty())
                                            std::abort();
                                        },
                                        3));
  }
  fs::path index = folder / "index.json";
  double rebuild = median_ms(
      [&] {
        fs::remove(index);
        must(pennowl::chats::list_chats());
      },
      5);
  // A crash leaves the index as the last list wrote it (it is replaced whole, never torn): the
  // chats changed since then are read again, the others are not.
  fs::path kept_index = folder / "index.kept";
  double after_crash = median_ms(
      [&] {
        fs::copy_file(index, kept_index, fs::copy_options::overwrite_existing);
        for (int i = 0; i < 10; ++i) {
          must(pennowl::chats::add_chat_line(ids[random() % ids.size()], "user",
                                             "before the crash"));
        }
        fs::rename(kept_index, index);
        must(pennowl::chats::list_chats());
      },
      5);
  double open_long = median_ms([&] {
    if (must(pennowl::chats::open_chat(long_id)).lines.size() != k_long_lines)
      std::abort();
  });
  std::string reply = sentence(random, 70);
  double append =
      median_ms([&] { must(pennowl::chats::add_chat_line(long_id, "assistant", reply)); }, 51);

  report("list_chats, 2,001 chats (index current)", list, 50, "stat of every file", stat_all);
  report("list_chats after one chat changed", list_after_change, 50, "stat of every file",
         stat_all);
  report("list_chats, first (builds the index)", first_list, 0, "reading every file", read_all);
  report(fmt::format("search_chats, a rare word ({} matches)", rare_found).c_str(), search_rare,
         300, "reading every file", read_all);
  report("search_chats, a word in no line", search_absent, 300, "reading every file", read_all);
  report("search_chats, GRÖSSER (200 matches, stops)", search_accents, 300, "reading every file",
         read_all);
  for (const auto& [word, ms] : key_searches) {
    report(fmt::format("search_chats, \"{}\" (a key, in no line)", word).c_str(), ms, 300,
           "reading every file", read_all);
  }
  report("list_chats, index lost (rebuilt)", rebuild, 0, "reading every file", read_all);
  report("list_chats, index from before a crash (10 new)", after_crash, 50, "stat of every file",
         stat_all);
  report("open_chat, 5,000 lines", open_long, 100, "reading the file", read_long);
  report("add_chat_line, synced", append, 5, "200 bytes written + fdatasync", synced_write);

  fs::remove_all(base);
  return 0;
}
