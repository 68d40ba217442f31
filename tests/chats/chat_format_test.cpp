/*
 * Tests the chat file format and its index. Ids are built from a creation time and a random
 * number. A file is a header line followed by one JSON line per message, and files damaged by
 * crashes, full disks or edits must still read back. The tests also cover titles, the line length
 * limit, Markdown export and the index of chat summaries. Files are built with encode_header and
 * encode_line and read with parse_chat, which returns the lines it could read and a count of those
 * it skipped.
 */
#include <gtest/gtest.h>

#include "chats/chat_format.hpp"
#include "chats/chat_index.hpp"

namespace pennowl::chats::detail {
namespace {

TEST(ChatIdTest, IdsSortByCreationAndNothingElseIsTakenForOne) {
  // An id is the time in decimal, a dash, and the random number as eight lowercase hex digits.
  std::string earlier = make_chat_id(1'765'000'000'000, 0xffffffff);
  std::string later = make_chat_id(1'765'000'000'001, 0);
  EXPECT_EQ(earlier, "1765000000000-ffffffff");
  // The earlier id sorts first even though its random part is the largest possible, because the
  // time part differs first.
  EXPECT_LT(earlier, later);
  EXPECT_EQ(created_of_id(later), 1'765'000'000'001);
  EXPECT_TRUE(is_chat_id(later));
  // These are refused: path parts, seven hex digits, a non-hex digit, an underscore, a letter in
  // the time, a trailing slash, uppercase hex, and a file name given where an id is expected.
  for (std::string_view bad :
       {"", "../1765000000000-00000000", "1765000000000-0000000", "1765000000000-0000000G",
        "1765000000000_00000000", "176500000000a-00000000", "1765000000000-00000000/",
        "1765000000000-ABCDEF00", "1765000000000-00000000.jsonl"}) {
    EXPECT_FALSE(is_chat_id(bad)) << bad;
  }
  // Turning an id into a file name and back gives the same id. Other files in the folder give
  // nullopt.
  EXPECT_EQ(chat_id_of_file_name(chat_file_name(later)), later);
  EXPECT_EQ(chat_id_of_file_name("index.json"), std::nullopt);
  EXPECT_EQ(chat_id_of_file_name("x.jsonl"), std::nullopt);
}

TEST(ChatFileTest, LinesReadBackAsWrittenWithTheirFigures) {
  // The quotes, the newline, the multibyte characters and the call figures all come back
  // unchanged, and null calls read back as null.
  ChatLine reply{"assistant", "Hello \"there\"\nsecond line ✓", 1234,
                 Json::parse(R"([{"index": 0, "read_tokens": 12}])")};
  ChatLine note{"system", "📝 Dod saved notes.md", 1240, Json(nullptr)};
  std::string content = encode_header("Plans", 1000) + encode_line(reply) + encode_line(note);
  OpenedChat chat = parse_chat("1765000000000-00000001", content);
  EXPECT_EQ(chat.info.title, "Plans");
  EXPECT_EQ(chat.info.created, 1000);
  EXPECT_EQ(chat.skipped, 0u);
  ASSERT_EQ(chat.lines.size(), 2u);
  EXPECT_EQ(chat.lines[0].text, reply.text);
  EXPECT_EQ(chat.lines[0].calls, reply.calls);
  EXPECT_EQ(chat.lines[1].role, "system");
  EXPECT_TRUE(chat.lines[1].calls.is_null());
}

// Whatever a crash, a full disk or a hand edit left in the file, the lines that read are kept
// and the others counted.
TEST(ChatFileTest, DamagedAndTornLinesAreSkippedAndCounted) {
  std::string good = encode_line({"user", "one", 1, Json(nullptr)});
  std::string torn = encode_line({"assistant", "cut short", 2, Json(nullptr)});
  // Halving the encoded line cuts the JSON in the middle of the object, as a crash during an
  // append would.
  torn.resize(torn.size() / 2);
  struct Case {
    std::string content;
    size_t lines;
    size_t skipped;
    std::string title;
  };
  // The third case skips three lines: one that is not JSON, one with an unknown role, and one with
  // no text. In the last case blank lines are passed over without being counted, but bytes that
  // are not UTF-8 count as a skipped line.
  const Case cases[] = {
      {encode_header("T", 5) + good + torn, 1, 1, "T"},
      // A torn line that later lines were appended after (each append starts on a new line).
      {encode_header("T", 5) + torn + "\n" + good, 1, 1, "T"},
      {encode_header("T", 5) + "not json\n" +
           R"({"role":"robot","text":"x","time":1})"
           "\n" +
           R"({"role":"user","time":1})"
           "\n" +
           good,
       1, 3, "T"},
      // The header itself lost: the chat still opens, untitled and dated by its id.
      {good + good, 2, 0, ""},
      {torn, 0, 1, ""},
      {"", 0, 0, ""},
      {encode_header("T", 5) + "\n\n" + good + "\xff\xfe\n", 1, 1, "T"},
  };
  for (const Case& c : cases) {
    OpenedChat chat = parse_chat("1765000000000-00000001", c.content);
    EXPECT_EQ(chat.lines.size(), c.lines) << c.content;
    EXPECT_EQ(chat.skipped, c.skipped) << c.content;
    EXPECT_EQ(chat.info.title, c.title) << c.content;
  }
  // With no header, the creation time is taken from the id.
  EXPECT_EQ(parse_chat("1765000000000-00000001", good).info.created, 1'765'000'000'000);
}

TEST(ChatFileTest, ANewHeaderKeepsEveryOtherByte) {
  std::string lines = encode_line({"user", "a", 1, Json(nullptr)}) + "garbage\n";
  // Only the first line is replaced, and only when it is a header; every byte after it is kept,
  // garbage included.
  EXPECT_EQ(with_header(encode_header("Old", 7) + lines, encode_header("New", 7)),
            encode_header("New", 7) + lines);
  // A file without its header keeps its first line too.
  EXPECT_EQ(with_header(lines, encode_header("New", 7)), encode_header("New", 7) + lines);
}

TEST(ChatTitleTest, TitlesAreCleanedLimitedOrTakenFromTheFirstMessage) {
  EXPECT_EQ(shown_title("", ""), "New chat");
  EXPECT_EQ(shown_title("Named", "the first message"), "Named");
  // Runs of whitespace and newlines collapse to single spaces and the ends are trimmed.
  EXPECT_EQ(shown_title("", "  How do\nI bake   bread? "), "How do I bake bread?");
  std::string long_message = "Tell me everything you know about the history of bread baking";
  // A long first message is cut to whole words and ends with an ellipsis.
  EXPECT_EQ(shown_title("", long_message), "Tell me everything you know about the history…");
  EXPECT_EQ(*checked_title("  Trip\tto\nRome "), "Trip to Rome");
  EXPECT_EQ(*checked_title(std::string(120, 'x')), std::string(120, 'x'));
  // 120 characters of two bytes each are still 120 characters.
  std::string greek;
  for (int i = 0; i < 120; ++i) greek += "λ";
  EXPECT_TRUE(checked_title(greek));
  // The limit is 120 characters, so 121 are refused with this message. A byte that is not UTF-8 is
  // refused as well.
  EXPECT_EQ(checked_title(std::string(121, 'x')).error(),
            "A chat's title can be at most 120 characters long.");
  EXPECT_FALSE(checked_title("\xff"));
}

TEST(ChatLineTextTest, TheLineLimitCountsCharacters) {
  // The limit counts characters: 200,000 two-byte characters pass, one more ASCII character fails,
  // and a cut-off UTF-8 sequence is refused.
  EXPECT_TRUE(check_line_text(std::string(200'000, 'a')));
  std::string wide;
  for (int i = 0; i < 200'000; ++i) wide += "é";
  EXPECT_TRUE(check_line_text(wide));
  EXPECT_EQ(check_line_text(std::string(200'001, 'a')).error(),
            "This line is too long to keep in the chat: a line holds at most 200,000 "
            "characters.");
  EXPECT_FALSE(check_line_text("bad \xc3"));
}

TEST(ChatMarkdownTest, TitleThenEachLineWithSpeakerAndTime) {
  OpenedChat chat;
  chat.info = {"1765000000000-00000001", "", 0};
  chat.lines = {{"user", "How are you?", 0, Json(nullptr)},
                {"assistant", "Fine, **thanks**.", 60'000, Json::array()},
                {"system", "👀 Dod read notes.md", 120'000, Json(nullptr)}};
  std::string markdown = chat_as_markdown(chat, {"Sam", "Dod"});
  // An untitled chat is headed by its first message. User and assistant lines take the names
  // given, system lines are shown as Activity, and the lines keep their order.
  EXPECT_TRUE(markdown.starts_with("# How are you?\n")) << markdown;
  size_t sam = markdown.find("\n**Sam** · ");
  size_t dod = markdown.find("\n**Dod** · ");
  size_t activity = markdown.find("\n**Activity** · ");
  ASSERT_NE(sam, std::string::npos) << markdown;
  ASSERT_NE(dod, std::string::npos) << markdown;
  ASSERT_NE(activity, std::string::npos) << markdown;
  EXPECT_LT(sam, dod);
  EXPECT_LT(dod, activity);
  EXPECT_NE(markdown.find("\n\nFine, **thanks**.\n"), std::string::npos);
}

TEST(ChatMarkdownTest, ExportNamesAreSafeFileNames) {
  EXPECT_EQ(export_file_name("Trip to Rome"), "Trip to Rome.md");
  // Path separators, dots and characters that file systems forbid become spaces or are dropped. A
  // name left empty becomes "Chat.md".
  EXPECT_EQ(export_file_name("../../etc/passwd"), "etc passwd.md");
  EXPECT_EQ(export_file_name("a:b*c?d\"e<f>g|h\\i"), "a b c d e f g h i.md");
  EXPECT_EQ(export_file_name("..."), "Chat.md");
  EXPECT_EQ(export_file_name(""), "Chat.md");
}

TEST(ChatIndexTest, SummariesRoundTripAndBrokenEntriesAreDropped) {
  OpenedChat chat;
  chat.info = {"1765000000000-00000001", "", 10};
  chat.lines = {{"system", "woke up", 11, Json(nullptr)},
                {"user", "First question here", 12, Json(nullptr)},
                {"assistant", "An answer\nwith two lines", 13, Json(nullptr)}};
  // The title comes from the first user line, and the system line before it is passed over.
  // updated is the time of the last line, and the newline in last_words becomes a space.
  ChatSummary summary = summarize(chat);
  EXPECT_EQ(summary.title, "First question here");
  EXPECT_EQ(summary.updated, 13);
  EXPECT_EQ(summary.lines, 3u);
  EXPECT_EQ(summary.last_words, "An answer with two lines");

  IndexEntry entry{summary, {100, 200, 300}};
  std::vector<IndexEntry> read = parse_index(encode_index({entry}));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].summary.title, summary.title);
  EXPECT_EQ(read[0].stamp, entry.stamp);

  // Each of these gives an empty index: text that is not JSON, the wrong shape, an id that is not
  // valid, and an entry with members missing.
  for (std::string_view broken :
       {"", "{", "[]", R"({"chats": 3})", R"({"chats": [{"id": "../x"}]})",
        R"({"chats": [{"id": "1765000000000-00000001", "title": "t"}]})"}) {
    EXPECT_TRUE(parse_index(broken).empty()) << broken;
  }
}

}  // namespace
}  // namespace pennowl::chats::detail
