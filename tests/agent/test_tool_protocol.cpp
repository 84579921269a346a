// Reading tool calls out of model replies: the plain reading and the mended
// one side by side, so that every case shows what each finds.

#include "agent/tool_protocol.h"
#include "agent/tool_protocol_p.h"
#include "core/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenvik {
namespace {

using detail::Reading;

// Fenced text or a server's list of native calls goes in, and names, arguments, ids and reports on
// unread blocks are compared with what is expected. Where the plain and the mended column of a row
// differ, the row shows what mending adds. A reading also passes on to the functions that prepare
// the stored history, so it has to come from the same reply as the text given with it. Two tests
// look at the parts underneath: the search for the fence and the loader that picks JSON out of a
// body.
const std::string F = "```";
// Built from F when the program starts; within one source file such strings are initialised in the
// order of their definition, so this must stay below F.
const std::string OPEN = F + "tool_call\n";

// The body goes in unescaped, so a test can place broken JSON, prose or further fences in it.
std::string block(const std::string& body) { return OPEN + body + "\n" + F + "\n"; }

// Keeps order and repetitions, so comparing the lists also catches calls that are swapped or read
// twice.
std::vector<std::string> names(const std::vector<ParsedToolCall>& calls) {
    std::vector<std::string> out;
    for (const auto& call : calls) out.push_back(call.name);
    return out;
}

using Names = std::vector<std::string>;

const std::string READ_A = R"({"tool": "read_file", "arguments": {"path": "a"}})";
const std::string LIST = R"({"tool": "list_files", "arguments": {}})";
// The decoded form of the content in WRITE_README; a change to one needs the same change in the
// other.
const std::string README_CONTENT = "# Demo\n\n```python\nprint(1)\n```\n";
// In a raw literal \n stays a backslash and an n, which is a JSON escape. The inner fences
// therefore stand in the middle of a line, inside a JSON string.
const std::string WRITE_README =
    R"({"tool": "write_file", "arguments": {"path": "README.md", "content": "# Demo\n\n```python\nprint(1)\n```\n"}})";
// The content opens a brace and does not close it. Counting braces without regard to strings would
// not find the end of the object.
const std::string WRITE_C =
    R"({"tool": "write_file", "arguments": {"path": "a.c", "content": "int main() {\n  return 0;\n"}})";

TEST(ToolProtocol, PlainAndMendedReadingsSideBySide) {
    struct Row {
        const char* label;
        std::string reply;
        Names plain;
        Names mended;
    };
    // Mending does not repair syntax: a trailing comma or a comment inside the object gives no
    // call in either reading, nor does a missing closing fence. Two objects without an array give
    // the first one in both. In the array with the README, the plain body ends at the backquotes
    // in the content, but the read_file object before them is complete and is still found.
    const std::vector<Row> rows = {
        // Results the plain reading already gets right stay exactly as they are.
        {"two blocks", "Let me look.\n" + block(READ_A) + "and\n" + block(LIST), {"read_file", "list_files"},
         {"read_file", "list_files"}},
        {"one array block", block("[" + READ_A + ", " + LIST + "]"), {"read_file", "list_files"},
         {"read_file", "list_files"}},
        {"prose around one object", block("Sure, calling:\n" + READ_A + "\nthat's it"), {"read_file"}, {"read_file"}},
        {"two objects without array", block(READ_A + "\n" + LIST), {"read_file"}, {"read_file"}},
        {"trailing comma", block(R"({"tool": "read_file", "arguments": {"path": "a"},})"), {}, {}},
        {"comment inside", block("{\"tool\": \"read_file\", // why\n \"arguments\": {}}"), {}, {}},
        {"comment after object", block(READ_A + " // read it"), {"read_file"}, {"read_file"}},
        {"no closing fence", OPEN + READ_A + "\n", {}, {}},
        {"name and args", block(R"({"name": "read_file", "args": {"path": "a"}})"), {"read_file"}, {"read_file"}},
        {"tool false or empty falls back to name", block(R"([{"tool": false, "name": "git_status"}, {"tool": "", "name": "git_diff"}])"),
         {"git_status", "git_diff"}, {"git_status", "git_diff"}},
        {"unusable elements skipped", block(R"([1, "x", {"arguments": {}}, {"tool": null}, {"tool": "git_status"}])"),
         {"git_status"}, {"git_status"}},
        {"tag that begins with tool_call", F + "tool_calls please\n" + READ_A + "\n" + F, {"read_file"}, {"read_file"}},
        {"closing fence on the same line", OPEN + READ_A + F, {"read_file"}, {"read_file"}},
        {"a JSON text is no call", block("\"read_file\""), {}, {}},
        {"fence with other tag", F + "json\n" + READ_A + "\n" + F, {}, {}},
        {"array then object, array holds no call", block("[1, 2] and " + LIST), {"list_files"}, {"list_files"}},
        // 1: backquotes inside a JSON string end the plain body early.
        {"fence inside content", block(WRITE_README), {}, {"write_file"}},
        {"fence inside content, array", block("[" + READ_A + ", " + WRITE_README + "]"), {"read_file"},
         {"read_file", "write_file"}},
        {"escaped quotes and backslashes around a fence",
         block(R"({"tool": "write_file", "arguments": {"path": "x", "content": "a \"```\" b \\"}})"), {},
         {"write_file"}},
        // 2: an unbalanced brace inside a string, with prose around the object.
        {"unbalanced brace in content", block("Writing it now: " + WRITE_C + " done."), {}, {"write_file"}},
        // 3: an array with prose around it.
        {"array with prose", block("Two calls: [" + READ_A + ", " + LIST + "] done."), {"read_file"},
         {"read_file", "list_files"}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(names(detail::read_tool_calls(row.reply, Reading::Plain).calls), row.plain) << row.label;
        // The public function stands for the mended reading, with no mode to pass.
        EXPECT_EQ(names(parse_tool_calls(row.reply)), row.mended) << row.label;
    }
}

TEST(ToolProtocol, ArgumentsAreKeptExactly) {
    // Four blocks in one reply, so the indexes below follow the order of these lines.
    const auto calls = parse_tool_calls(block(WRITE_README) + block(WRITE_C) +
                                        block(R"({"tool": "read_file", "arguments": "{\"path\": \"a\"}"})") +
                                        block(R"({"tool": 7, "arguments": null, "args": {"path": "b"}})"));
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].arguments.at("content"), README_CONTENT);
    EXPECT_EQ(calls[1].arguments.at("content"), "int main() {\n  return 0;\n");
    EXPECT_EQ(calls[2].arguments, Json::object());  // a text holding JSON is not an object
    // A number as the tool's name becomes its text, and null arguments give way to args.
    EXPECT_EQ(calls[3].name, "7");
    EXPECT_EQ(calls[3].arguments, (Json{{"path", "b"}}));
}

TEST(ToolProtocol, AFenceWithoutACallSaysWhy) {
    // The comma before the closing braces breaks the JSON. With 400 letters the body is well over
    // the 300 characters an excerpt may hold, so the cut is tested too.
    const std::string long_body = R"({"tool": "write_file", "arguments": {"path": "x", "content": ")" +
                                  std::string(400, 'y') + "\",}}";
    struct Row {
        const char* label;
        std::string reply;
        std::string error_part;  // empty: no report expected
        std::string body_start;
    };
    // In the row with two blocks, one readable call is enough to suppress the report on the broken
    // one. Error texts are compared by a part of their wording, so the rest may change freely.
    const std::vector<Row> rows = {
        {"syntax error", block(long_body), "syntax error", long_body.substr(0, 300)},
        {"no closing fence", OPEN + READ_A, "no closing", READ_A},
        {"no tool name", block(R"({"arguments": {}})"), "tool", R"({"arguments": {}})"},
        {"empty block", block(""), "empty", ""},
        {"a call was read", block(long_body) + block(READ_A), "", ""},
        {"no fence at all", "Just prose with {\"tool\": \"x\"}", "", ""},
    };
    for (const Row& row : rows) {
        const ToolCallReading reading = read_tool_calls(row.reply);
        // These rows expect no report, and the checks below dereference it, so the loop moves on
        // here.
        if (row.error_part.empty()) {
            EXPECT_FALSE(reading.unread) << row.label;
            continue;
        }
        ASSERT_TRUE(reading.unread) << row.label;
        EXPECT_TRUE(reading.calls.empty()) << row.label;
        EXPECT_NE(reading.unread->error.find(row.error_part), std::string::npos)
            << row.label << ": " << reading.unread->error;
        EXPECT_EQ(reading.unread->body_start, row.body_start) << row.label;
    }
}

// A call whose arguments are over the limit is not parsed at all (the
// text alone costs memory enough); it still names its tool.
TEST(ToolProtocol, ABlockOverTheArgumentLimitIsNotReadButNamesItsTool) {
    // Around the content there are 71 bytes of JSON, 34 of them belonging to the arguments. A
    // content of exactly the limit is therefore over it, and one that is 100 bytes shorter stays
    // below.
    const auto write = [](std::size_t bytes) {
        return block(R"({"tool": "write_file", "arguments": {"path": "big.txt", "content": ")" + std::string(bytes, 'x') +
                     "\"}}");
    };
    const ToolCallReading over = read_tool_calls("Writing.\n" + write(MAX_TOOL_ARGUMENT_BYTES) + "Done.");
    ASSERT_EQ(over.calls.size(), 1u);
    EXPECT_EQ(over.calls[0].name, "write_file");
    // The size is compared loosely, because the keys and quotes around the content count as well.
    EXPECT_GT(over.calls[0].oversized_bytes, MAX_TOOL_ARGUMENT_BYTES);
    EXPECT_EQ(over.calls[0].arguments, Json::object());

    const ToolCallReading under = read_tool_calls(write(MAX_TOOL_ARGUMENT_BYTES - 100));
    ASSERT_EQ(under.calls.size(), 1u);
    EXPECT_EQ(under.calls[0].oversized_bytes, 0u);
    // get_ref gives access to the large string without copying it.
    EXPECT_EQ(under.calls[0].arguments["content"].get_ref<const std::string&>().size(), MAX_TOOL_ARGUMENT_BYTES - 100);
}

// The history keeps a call's long texts as their start and a note: the
// model wrote them, the tool got them whole, and every later request would
// carry them again.
TEST(ToolProtocol, TheHistoryKeepsLongArgumentTextsShortened) {
    std::string content;
    // Stops at the first line that takes the text over the limit. The numbered lines differ from
    // each other, so a cut at the wrong place would show in the comparison.
    for (int i = 0; content.size() <= LONG_TEXT_BYTES; ++i) content += "line " + std::to_string(i) + "\n";
    const std::string long_call =
        Json{{"tool", "write_file"}, {"arguments", {{"path", "big.txt"}, {"content", content}}}}.dump();
    const std::string reply = "Writing both.\n" + block(long_call) + "and\n" + block(READ_A) + "Done.";
    const ToolCallReading reading = read_tool_calls(reply);
    ASSERT_EQ(reading.calls.size(), 2u);
    EXPECT_EQ(reading.calls[0].arguments["content"], content);  // the call itself is whole

    const std::string kept = shortened_reply(reply, reading);
    // The three bytes are the UTF-8 form of the ellipsis. The number is what was left out, the
    // full size minus the start that is kept.
    const std::string note = "\xE2\x80\xA6 [" + std::to_string(content.size() - KEPT_TEXT_BYTES) +
                             " more bytes left out here; the tool call received the whole text]";
    const Json shortened = {{"tool", "write_file"},
                            {"arguments", {{"path", "big.txt"}, {"content", content.substr(0, KEPT_TEXT_BYTES) + note}}}};
    // Just the block with the long text is rewritten; the prose and the short call keep their
    // exact form, spaces included.
    EXPECT_EQ(kept, "Writing both.\n" + OPEN + shortened.dump() + "\n" + F + "\nand\n" + block(READ_A) + "Done.");
    const std::string plain = "Reading.\n" + block(READ_A);
    // With nothing to shorten, the reply comes back byte for byte.
    EXPECT_EQ(shortened_reply(plain, read_tool_calls(plain)), plain);
}

// Native calls: the server's ids kept unless missing or repeated, and
// arguments that are no JSON object taken as none.
TEST(ToolProtocol, NativeCallsGetUniqueIdsAndObjectArguments) {
    // The third entry lacks both id and arguments, the fourth holds valid JSON that is a text and
    // not an object, and the last is one byte over the limit.
    const std::vector<NativeToolCall> native = {
        {"c1", "read_file", R"({"path": "a"})"},
        {"c1", "read_file", R"({"path": "b"})"},  // the same id again
        {"", "git_status", ""},
        {"c4", "read_file", R"("a.txt")"},
        {"c5", "write_file", std::string(MAX_TOOL_ARGUMENT_BYTES + 1, ' ')},
    };
    const ToolCallReading reading = read_native_tool_calls(native);
    // None of the five is dropped: a faulty call still gets an entry, in its own place.
    ASSERT_EQ(reading.calls.size(), 5u);
    EXPECT_EQ(reading.calls[0].call_id, "c1");
    EXPECT_EQ(reading.calls[0].arguments, (Json{{"path", "a"}}));
    // Both ids are dereferenced below, so they must be present first.
    ASSERT_TRUE(reading.calls[1].call_id && reading.calls[2].call_id);
    EXPECT_NE(*reading.calls[1].call_id, "c1");
    // rfind with position 0 can match at the very start only, so this is a test for the prefix.
    EXPECT_EQ(reading.calls[1].call_id->rfind("call_", 0), 0u);
    EXPECT_NE(*reading.calls[2].call_id, *reading.calls[1].call_id);
    EXPECT_EQ(reading.calls[2].arguments, Json::object());
    EXPECT_EQ(reading.calls[3].arguments, Json::object());
    // For a native call the size is that of the argument text alone, so it can be stated exactly.
    EXPECT_EQ(reading.calls[4].oversized_bytes, MAX_TOOL_ARGUMENT_BYTES + 1);

    // What the stored reply keeps: the calls with their ids, long texts shortened.
    const Json kept = native_calls_metadata(reading);
    ASSERT_EQ(kept.size(), 5u);
    // The arguments are stored as a text, written anew from the parsed object: the space after the
    // colon in the input is gone.
    EXPECT_EQ(kept[0], (Json{{"id", "c1"}, {"name", "read_file"}, {"arguments", R"({"path":"a"})"}}));
    // The oversized call keeps its place, with a note in its arguments.
    EXPECT_NE(kept[4]["arguments"].get<std::string>().find("over the limit"), std::string::npos);

    // Copies a server left in the text go; the rest stays.
    EXPECT_EQ(without_tool_call_blocks("Reading.\n```tool_call\n{\"tool\": \"read_file\"}\n```\n"), "Reading.");
    // A fence with another tag is no tool call and stays unchanged.
    EXPECT_EQ(without_tool_call_blocks("```python\nx = 1\n```"), "```python\nx = 1\n```");
}

TEST(ToolProtocol, HasToolCallsMatchesTheFenceAnywhere) {
    // Neither a line break nor a closing fence is needed, and the body is not looked at. A true
    // result therefore does not promise that a call can be read.
    EXPECT_TRUE(has_tool_calls("text " + F + "tool_call"));
    EXPECT_TRUE(has_tool_calls(F + "tool_callx\nnot json\n" + F));
    EXPECT_FALSE(has_tool_calls(""));
    // Two backquotes are too few, and a space between fence and tag breaks the match.
    EXPECT_FALSE(has_tool_calls("`` tool_call " + F + " tool_call"));
}

TEST(ToolProtocol, LenientLoaderOrder) {
    struct Row {
        const char* body;
        Json plain;  // null: nothing
        Json mended;
    };
    // The loader returns JSON of any content, such as [1, 2], without asking whether it is a call.
    // The last row shows the difference between the modes: plain takes the first object inside the
    // array, mended the whole array.
    const std::vector<Row> rows = {
        {"  ", nullptr, nullptr},
        {"[1, 2]", Json::array({1, 2}), Json::array({1, 2})},
        // Objects fail, then arrays are still tried.
        {"{bad} [3]", Json::array({3}), Json::array({3})},
        {R"(x {"tool": "a"} y)", Json{{"tool", "a"}}, Json{{"tool", "a"}}},
        {R"(see [{"tool": "a"}, {"tool": "b"}])", Json{{"tool", "a"}},
         Json::array({Json{{"tool", "a"}}, Json{{"tool", "b"}}})},
    };
    for (const Row& row : rows) {
        const auto plain = detail::_loads_lenient(row.body, Reading::Plain);
        const auto mended = detail::_loads_lenient(row.body, Reading::Mended);
        // An empty result becomes JSON null here, which is how the table writes "nothing".
        EXPECT_EQ(plain.value_or(nullptr), row.plain) << row.body;
        EXPECT_EQ(mended.value_or(nullptr), row.mended) << row.body;
    }
}

}  // namespace
}  // namespace brenvik
