/*
 * Tests the glue between the web page and the core: scripts built by resolve_script and
 * event_script are run in a real JavaScriptCore context to show that every value arrives
 * unchanged, and parse_page_message is fed well-formed, malformed, lone-surrogate and deeply
 * nested messages. The address, file-filter and dropped-URI helpers are checked case by case.
 * PageScript keeps one shared context in which a recording bridge object turns each call into a
 * line of JSON, so each run's output is exactly what that script made the bridge see.
 */
#include "shell/page_bridge.hpp"

#include <fnmatch.h>
#include <jsc/jsc.h>

#include <gtest/gtest.h>

#include <memory>

// The leak checker of the sanitizer build reads this: the JavaScript engine keeps allocations for
// the life of the process by design.
extern "C" const char* __lsan_default_suppressions() {
  // Each line is one suppression; leaks whose stack passes through a library matching this name
  // are not reported.
  return "leak:libjavascriptcoregtk\n";
}

namespace {

using namespace pennowl;
using namespace pennowl::shell;

// Runs scripts the way the web view would, against a stand-in for the page's bridge that
// records what it was given.
class PageScript {
 public:
  PageScript() : context_(shared_context()) {
    // The bare engine has no window object, so window is set to the global object before the
    // recording bridge is placed on it.
    run("globalThis.window = globalThis; globalThis.seen = [];"
        "window.__pennowlBridge = {"
        "  resolve(id, ok, value) { seen.push(JSON.stringify({id, ok, value})); },"
        "  event(name, payload) { seen.push(JSON.stringify({name, payload})); } };");
  }

  // Runs `script` and returns what the bridge recorded, as JSON, or the exception text.
  std::string run(const std::string& script) {
    JSCValue* result =
        jsc_context_evaluate(context_, script.data(), static_cast<gssize>(script.size()));
    // The script's own result is not used; only what it pushed onto seen is read.
    g_object_unref(result);
    // An exception anywhere in the script is returned as text in place of the recordings, so a
    // test can tell a broken script from a wrong value.
    if (JSCException* exception = jsc_context_get_exception(context_)) {
      std::string text = jsc_exception_get_message(exception);
      jsc_context_clear_exception(context_);
      return "exception: " + text;
    }
    JSCValue* seen = jsc_context_evaluate(context_, "seen.join('\\n')", -1);
    char* text = jsc_value_to_string(seen);
    std::string recorded = text;
    g_free(text);
    g_object_unref(seen);
    // seen is emptied after each read so that the next run returns only its own calls, since the
    // context is shared.
    g_object_unref(jsc_context_evaluate(context_, "seen = []", -1));
    return recorded;
  }

 private:
  // One engine for the whole run, never torn down: the engine's teardown runs library code that
  // the sanitizer build misreports.
  static JSCContext* shared_context() {
    static JSCContext* context = jsc_context_new();
    return context;
  }

  JSCContext* context_;
};

TEST(PageBridgeScripts, AnyResultReachesThePageAsTheSameValue) {
  // Each value is chosen to break out of a script string or tag: a closing script tag, quotes and
  // backslashes, the line separators U+2028 and U+2029, and a quote-and-parenthesis sequence,
  // alongside non-ASCII text, null and the largest 64-bit unsigned number.
  const Json values[] = {
      Json("</script><script>alert(1)</script>"),
      Json("quote \" backslash \\ newline \n line separators \u2028\u2029 end"),
      Json("\"); alert(1); (\""),
      Json::parse(R"({"name":"é 😀","list":[1,2.5,null,true],"nested":{"a":{}}})"),
      Json(nullptr),
      Json(18446744073709551615ull),
  };
  PageScript page;
  for (const Json& value : values) {
    SCOPED_TRACE(value.dump());
    std::string seen = page.run(resolve_script(7, true, value));
    // The id, the ok flag and the value must come back exactly as they were passed to
    // resolve_script.
    Json expected = {{"id", 7}, {"ok", true}, {"value", value}};
    // Numbers beyond 2^53 are rounded by the page's number type, as for any JSON reader.
    if (value.is_number_unsigned())
      expected["value"] = 18446744073709552000.0;
    EXPECT_EQ(Json::parse(seen), expected) << seen;
  }
}

TEST(PageBridgeScripts, ErrorsAndEventsArriveIntact) {
  // The id may be a string holding a quote and ok may be false with an error text, while events
  // must keep their name and a payload whose paths hold spaces and quotes.
  PageScript page;
  EXPECT_EQ(Json::parse(page.run(resolve_script("a'b", false, Json("It failed: </script>")))),
            Json({{"id", "a'b"}, {"ok", false}, {"value", "It failed: </script>"}}));
  Json payload = {{"paths", {"/tmp/a b/c.gguf", "/x/\"quoted\""}}};
  EXPECT_EQ(Json::parse(page.run(event_script("file-drop", payload))),
            Json({{"name", "file-drop"}, {"payload", payload}}));
}

TEST(PageBridgeScripts, InvalidUtf8FromTheCoreCannotBreakTheScript) {
  PageScript page;
  // Bytes 0xff and 0xfe are not valid UTF-8; the expected value shows each becoming U+FFFD,
  // encoded as EF BF BD, instead of the script failing.
  std::string seen = page.run(resolve_script(1, true, Json(std::string("bad \xff\xfe bytes"))));
  ASSERT_FALSE(seen.starts_with("exception")) << seen;
  EXPECT_EQ(Json::parse(seen)["value"], "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
}

TEST(PageBridgeMessages, ReadsCallsAndDialogs) {
  // Argument fields are passed through as given, including ones the command may not use.
  PageMessage call = parse_page_message(
      R"({"id":3,"kind":"invoke","command":"read_file","args":{"path":"/a.txt","extra":1}})");
  EXPECT_EQ(call.id, 3);
  ASSERT_TRUE(call.request);
  auto& invoke = std::get<InvokeRequest>(*call.request);
  EXPECT_EQ(invoke.command, "read_file");
  EXPECT_EQ(invoke.arguments, Json({{"path", "/a.txt"}, {"extra", 1}}));

  // A missing args field and an explicit null both become an empty object.
  for (const char* text : {R"({"id":4,"kind":"invoke","command":"list_models"})",
                           R"({"id":4,"kind":"invoke","command":"list_models","args":null})"}) {
    PageMessage bare = parse_page_message(text);
    ASSERT_TRUE(bare.request) << text;
    EXPECT_EQ(std::get<InvokeRequest>(*bare.request).arguments, Json::object());
  }

  PageMessage dialog =
      parse_page_message(R"({"id":5,"kind":"dialog","options":{"directory":false,"multiple":true,)"
                         R"("filters":[{"name":"Models","extensions":["gguf","GGML"]}]}})");
  ASSERT_TRUE(dialog.request);
  auto& options = std::get<DialogRequest>(*dialog.request);
  EXPECT_FALSE(options.directory);
  EXPECT_TRUE(options.multiple);
  ASSERT_EQ(options.filters.size(), 1u);
  EXPECT_EQ(options.filters[0].name, "Models");
  EXPECT_EQ(options.filters[0].extensions, (std::vector<std::string>{"gguf", "GGML"}));
  // save is false when the options do not mention it.
  EXPECT_FALSE(options.save);

  PageMessage save = parse_page_message(
      R"({"id":6,"kind":"dialog","options":{"save":true,"name":"Trip to Rome.md"}})");
  ASSERT_TRUE(save.request);
  auto& saving = std::get<DialogRequest>(*save.request);
  EXPECT_TRUE(saving.save);
  EXPECT_EQ(saving.suggested_name, "Trip to Rome.md");
}

TEST(PageBridgeMessages, BadMessagesAreAnsweredWhenTheyCarryAnId) {
  struct Case {
    const char* text;
    Json id;
  };
  // The id is read even when the rest is refused, so the sender can still get an error; an id that
  // is missing or is an object comes back as null.
  const Case cases[] = {
      {"not json", nullptr},
      {"[1]", nullptr},
      {R"({"kind":"invoke","command":"list_models"})", nullptr},
      {R"({"id":{"x":1},"kind":"invoke","command":"list_models"})", nullptr},
      {R"({"id":1,"kind":"invoke"})", 1},
      {R"({"id":2,"kind":"invoke","command":7})", 2},
      {R"({"id":3,"kind":"invoke","command":"list_models","args":[1]})", 3},
      {R"({"id":4,"kind":"shout"})", 4},
      {R"({"id":5,"kind":"dialog","options":{"directory":"yes"}})", 5},
      {R"({"id":7,"kind":"dialog","options":{"save":true,"name":7}})", 7},
      {R"({"id":6,"kind":"dialog","options":{"filters":[{"name":"x","extensions":[1]}]}})", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PageMessage message = parse_page_message(c.text);
    EXPECT_EQ(message.id, c.id);
    // Without an id nothing can be answered, so the window drops the message whatever it says.
    if (!c.id.is_null()) {
      EXPECT_FALSE(message.request);
    }
  }
}

// A JavaScript string may hold half of a surrogate pair, and JSON.stringify writes it as an
// escape that strict readers refuse; the message used to lose its id and was never answered.
TEST(PageBridgeMessages, ALoneSurrogateFromThePageIsReadAsAReplacementCharacter) {
  PageScript page;
  std::string posted = page.run(
      "seen.push(JSON.stringify({id: 9, kind: 'invoke', command: 'read_file',"
      " args: {path: '/a\\ud800b.txt'}}))");
  // This confirms the engine really wrote the lone surrogate as an escape, so the parse below
  // meets the hard case.
  ASSERT_NE(posted.find("\\ud800"), std::string::npos) << posted;
  PageMessage message = parse_page_message(posted);
  EXPECT_EQ(message.id, 9);
  ASSERT_TRUE(message.request) << message.request.error();
  // The lone half of the pair becomes U+FFFD in the path, and the id and command survive.
  EXPECT_EQ(std::get<InvokeRequest>(*message.request).arguments, Json({{"path", "/a\uFFFDb.txt"}}));
}

TEST(PageBridgeMessages, DeepMessagesAreRefusedAndStillAnswered) {
  // 50,000 levels of arrays, far past the 512-level limit named in the expected error.
  std::string deep = std::string(50'000, '[') + std::string(50'000, ']');
  struct Case {
    std::string text;
    Json id;
  };
  // Depth is refused wherever it occurs, and the id is still found even when it comes after the
  // deep part, as in the second case; a message that is only an array has no id at all.
  const Case cases[] = {
      {R"({"id":8,"kind":"invoke","command":"read_file","args":{"path":)" + deep + "}}", 8},
      {R"({"kind":"invoke","args":{"path":)" + deep + R"(},"id":"late"})", "late"},
      {R"({"id":10,"kind":"dialog","options":{"filters":)" + deep + "}}", 10},
      {"[" + deep + "]", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    PageMessage message = parse_page_message(c.text);
    EXPECT_EQ(message.id, c.id);
    ASSERT_FALSE(message.request);
    EXPECT_EQ(message.request.error(), "the message is nested deeper than 512 levels");
  }
}

TEST(PageBridgeAddresses, OnlyTheProgramsOwnPageMayCall) {
  // Only this exact scheme and host are accepted, with or without a query and fragment.
  EXPECT_TRUE(is_page_address("pennowl://app/index.html"));
  EXPECT_TRUE(is_page_address("pennowl://app/index.html?x#y"));
  // A longer host, another host, another scheme, an uppercase scheme and empty text are each
  // refused.
  for (const char* other :
       {"pennowl://app.evil/index.html", "pennowl://other/index.html", "https://app/index.html",
        "about:blank", "file:///index.html", "PENNOWL://app/index.html", ""}) {
    EXPECT_FALSE(is_page_address(other)) << other;
  }
}

TEST(PageBridgeAddresses, OutsideAddressesOpenOnlyWhenThePatternAllows) {
  struct Case {
    const char* address;
    bool opens;
  };
  const Case cases[] = {
      {"https://example.com", true},
      {"http://a.b", true},
      {"https://ab", true},
      {"https://a", false},  // a word character and then at least one more
      {"https://", false},
      {"https://-example.com", false},
      {"https://éxample.com", true},  // word characters in the Unicode sense
      {"mailto:someone@example.com", true},
      {"mailto:@example.com", false},
      {"tel:+123456", false},
      {"tel:0123456", true},
      {"ftp://example.com", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"HTTPS://example.com", false},
      {" https://example.com", false},
      {"https://a\nb", false},
      {"pennowl://app/index.html", false},
  };
  // Only http, https, mailto and tel addresses that fit the pattern open; leading spaces, embedded
  // newlines, uppercase schemes and every other scheme are refused.
  for (const Case& c : cases) EXPECT_EQ(may_open_outside(c.address), c.opens) << c.address;
}

TEST(PageBridgeDialogs, ExtensionFiltersIgnoreLetterCase) {
  // fnmatch with flags 0 is case-sensitive, so the pattern itself has to accept every mix of cases
  // in the extension.
  std::string pattern = extension_pattern("gguf");
  for (const char* name : {"model.gguf", "Model.GGUF", "a.b.GgUf"}) {
    EXPECT_EQ(fnmatch(pattern.c_str(), name, 0), 0) << name;
  }
  // The extension must end the name and follow a dot.
  for (const char* name : {"model.gguf.part", "gguf", "model.ggml"}) {
    EXPECT_NE(fnmatch(pattern.c_str(), name, 0), 0) << name;
  }
  // A '*' extension stays literal rather than becoming a wildcard that matches every name.
  EXPECT_NE(fnmatch(extension_pattern("*").c_str(), "x.txt", 0), 0);
}

TEST(PageBridgeDrops, DroppedUrisBecomeLocalPaths) {
  // Only file URIs with no host or with localhost are kept, with percent escapes decoded,
  // multi-byte UTF-8 included; other schemes, remote hosts and text that is not a URI are dropped.
  EXPECT_EQ(paths_from_uris({"file:///tmp/a%20b/model.gguf", "https://example.com/x",
                             "file:///home/%C3%A9t%C3%A9", "file://elsewhere/share/x",
                             "file://localhost/srv/y", "not a uri"}),
            (std::vector<std::string>{"/tmp/a b/model.gguf", "/home/été", "/srv/y"}));
}

}  // namespace
