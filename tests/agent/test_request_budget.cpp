// Request budgeting: window detection against a live server, the tool-result
// cap, the wire form of tool results and the trimming of old history.

#include "agent/request_budget.h"
#include "agent/tool_protocol.h"
#include "common/scripted_server.h"
#include "common/silent_server.h"
#include "core/utf8.h"
#include "db/database.h"
#include "common/temp_dir.h"
#include "inference/brenvik_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace brenvik {
namespace {

using testing::ScriptedServer;

// Builds one stored message. An empty name, id or status leaves its field unset, so tests can show
// what a missing one does: a tool row without a status goes out as "status done".
Message row(MessageRole role, std::string content, std::string name = "", std::string id = "",
            std::string status = "") {
    Message m;
    m.role = role;
    m.content = std::move(content);
    if (!name.empty()) m.name = name;
    if (!id.empty()) m.tool_call_id = id;
    if (!status.empty()) m.metadata["status"] = status;
    return m;
}

TEST(ToolResultCap, KeepsHeadAndTailAroundTheOmittedCount) {
    EXPECT_EQ(RequestBudget::cap_tool_result("short", 100), "short");
    // The cap is inclusive: a text of exactly 100 characters comes back unchanged and without a
    // note.
    const std::string exact(100, 'x');
    EXPECT_EQ(RequestBudget::cap_tool_result(exact, 100), exact);

    const std::string big = "HEAD" + std::string(1'000'000, 'm') + "TAIL";
    const std::string capped = RequestBudget::cap_tool_result(big, 12000);
    EXPECT_LE(capped.size(), 12000u);
    EXPECT_EQ(capped.substr(0, 4), "HEAD");
    EXPECT_EQ(capped.substr(capped.size() - 4), "TAIL");
    // Shortening sets 80 characters of the cap aside for the note and fills the rest with head and
    // tail. Here 12000 - 80 = 11920 of the 1000008 characters stay, so the note must report
    // 988088.
    const std::size_t omitted = big.size() - (12000 - 80);
    EXPECT_NE(capped.find("\n[\xE2\x80\xA6 " + std::to_string(omitted) + " characters omitted \xE2\x80\xA6]\n"),
              std::string::npos);

    // Characters, not bytes: a multi-byte text is never cut inside a character.
    std::string umlauts;
    // 5000 characters in 10000 bytes: a cap of 5000 counted in bytes would shorten this text, one
    // counted in characters leaves it whole.
    for (int i = 0; i < 5000; ++i) umlauts += "\xC3\xBC";  // ü
    EXPECT_EQ(RequestBudget::cap_tool_result(umlauts, 5000), umlauts);
    // 1000 - 80 = 920 characters stay, so 5000 - 920 = 4080 are omitted. The validity check below
    // fails if either cut splits a two-byte character.
    const std::string cut = RequestBudget::cap_tool_result(umlauts, 1000);
    EXPECT_TRUE(is_valid_utf8(cut));
    EXPECT_NE(cut.find(" 4080 characters omitted"), std::string::npos);
}

// A file read_file read: the note names the lines left out (the one the
// head stops in to the one the tail starts in) and the call that reads them.
TEST(ToolResultCap, AShortenedFileSaysWhichLinesToReadWithAnOffset) {
    std::string file;
    // Numbered lines let a cut be traced to its place. The file comes to 8893 bytes, more than the
    // largest cap below, so each pass does shorten it.
    for (int i = 1; i <= 1000; ++i) file += "line " + std::to_string(i) + "\n";
    for (const std::size_t cap : {400u, 1000u, 3333u}) {
        // The quotes in the path are there to test escaping, because the note embeds the path in a
        // JSON call.
        const std::string capped = RequestBudget::cap_tool_result(file, cap, std::string("src/a \"b\".txt"));
        EXPECT_LE(capped.size(), cap) << cap;
        const std::size_t note = capped.find("\n[\xE2\x80\xA6 ");
        ASSERT_NE(note, std::string::npos) << cap;
        const std::size_t note_end = capped.find(" \xE2\x80\xA6]\n", note);
        ASSERT_NE(note_end, std::string::npos);
        int first = 0, last = 0, offset = 0, limit = 0;
        // A return value of 2 means both line numbers were read. The bytes between them are the
        // UTF-8 en dash.
        ASSERT_EQ(std::sscanf(capped.c_str() + capped.find("(lines ", note), "(lines %d\xE2\x80\x93%d)", &first, &last), 2);
        const std::string call = "read_file {\"path\": \"src/a \\\"b\\\".txt\", \"offset\": ";
        const std::size_t at = capped.find(call, note);
        // This also catches a missing call: find then returns npos, the largest value of its type,
        // which is not below note_end.
        ASSERT_LT(at, note_end) << capped.substr(note, note_end - note);
        ASSERT_EQ(std::sscanf(capped.c_str() + at + call.size(), "%d, \"limit\": %d}", &offset, &limit), 2);
        // Reading resumes at the line the head broke off in, not the one after it, so the
        // half-shown line is read again in full.
        EXPECT_EQ(offset, first);
        EXPECT_GT(limit, 0);
        // The head stops inside line `first`, the tail starts inside line `last`.
        const std::string head = capped.substr(0, note);
        // The text after the last line feed of the head. Without a line feed, npos + 1 wraps to 0
        // and the whole head is taken.
        const std::string head_end = head.substr(head.rfind('\n') + 1);
        EXPECT_EQ(("line " + std::to_string(first)).rfind(head_end, 0), 0u) << cap << ": " << head_end;
        const std::string tail = capped.substr(note_end + 5);
        const std::string tail_start = tail.substr(0, tail.find('\n'));
        const std::string last_line = "line " + std::to_string(last);
        ASSERT_GE(last_line.size(), tail_start.size());
        EXPECT_EQ(last_line.substr(last_line.size() - tail_start.size()), tail_start) << cap;
    }
}

TEST(WireForm, EachBatchOfToolRowsIsOneUserMessage) {
    const std::vector<Message> rows = {
        row(MessageRole::USER, "fix it"),
        row(MessageRole::ASSISTANT, "```tool_call\n...\n```"),
        row(MessageRole::TOOL, "a.txt body", "read_file", "c1", "ok"),
        row(MessageRole::TOOL, "Command exited with code 2", "run_command", "c2", "error"),
        row(MessageRole::ASSISTANT, "done"),
        row(MessageRole::TOOL, std::string(50, 'z'), "list_files", "c3"),
    };
    // Six rows become five messages, because the two neighbouring tool rows share one. Of the
    // results, only the 50-character one is over the cap of 30; "Command exited with code 2" has
    // 26 characters and stays whole.
    const Json wire = RequestBudget::wire_messages(rows, 30);
    ASSERT_EQ(wire.size(), 5u);
    for (const Json& m : wire) EXPECT_NE(m["role"], "tool");
    // Comparing the whole object also proves that no stored field, such as the metadata, leaks
    // into the request.
    EXPECT_EQ(wire[0], (Json{{"role", "user"}, {"content", "fix it"}}));
    EXPECT_EQ(wire[1]["role"], "assistant");
    EXPECT_EQ(wire[2]["content"],
              "Results of the tool calls above, in order:\n\n"
              "--- read_file (call id c1, status ok) ---\na.txt body\n\n"
              "--- run_command (call id c2, status error) ---\nCommand exited with code 2");
    EXPECT_EQ(wire[3], (Json{{"role", "assistant"}, {"content", "done"}}));
    EXPECT_EQ(wire[4]["role"], "user");
    EXPECT_NE(wire[4]["content"].get<std::string>().find("--- list_files (call id c3, status done) ---"),
              std::string::npos);
    EXPECT_NE(wire[4]["content"].get<std::string>().find("characters omitted"), std::string::npos);
}

// A reply that made native calls, as the turn stores it.
Message native_reply(std::string content, const std::vector<std::string>& ids) {
    // The calls are kept in the metadata, apart from the text. The arguments are a string holding
    // JSON, not an object, and the path repeats the id so that a call can be recognised in the
    // output.
    Message m = row(MessageRole::ASSISTANT, std::move(content));
    m.metadata[NATIVE_CALLS_KEY] = Json::array();
    for (const std::string& id : ids) {
        m.metadata[NATIVE_CALLS_KEY].push_back(Json{{"id", id}, {"name", "read_file"}, {"arguments", "{\"path\":\"" + id + "\"}"}});
    }
    return m;
}

TEST(WireForm, NativeCallsGoBackPairedWithTheirResults) {
    const std::vector<Message> rows = {
        row(MessageRole::USER, "read"),
        // A stopped batch: the second call has no result.
        native_reply("", {"n1", "n2"}),
        row(MessageRole::TOOL, std::string(50, 'a'), "read_file", "n1", "ok"),
        // Text calls beside it keep their text form.
        row(MessageRole::ASSISTANT, "```tool_call\n...\n```"),
        row(MessageRole::TOOL, "b", "read_file", "t1", "ok"),
        // Nothing answered: plain text.
        native_reply("thinking aloud", {"n3"}),
    };
    // With the last argument true, a stored native call goes back as one only if a result row
    // answers it. The rest of the history keeps its text form, so both forms can stand in one
    // request.
    const Json native = RequestBudget::wire_messages(rows, 30, true);
    ASSERT_EQ(native.size(), 6u);
    // The reply had two calls, but only n1 was answered, so n2 is left out. Empty text becomes a
    // null content. Comparing the dump checks the order of the keys as well.
    EXPECT_EQ(native[1].dump(), R"({"role":"assistant","content":null,"tool_calls":[{"id":"n1","type":"function",)"
                                R"("function":{"name":"read_file","arguments":"{\"path\":\"n1\"}"}}]})");
    EXPECT_EQ(native[2]["role"], "tool");
    EXPECT_EQ(native[2]["tool_call_id"], "n1");
    EXPECT_NE(native[2]["content"].get<std::string>().find("characters omitted"), std::string::npos) << "capped too";
    // The result of a text call stays a user message even in native mode, since no native call
    // carries its id.
    EXPECT_EQ(native[4]["role"], "user");
    // With its only call unanswered, the reply keeps its text and has no tool_calls key at all,
    // not an empty list.
    EXPECT_EQ(native[5], (Json{{"role", "assistant"}, {"content", "thinking aloud"}}));

    // In text form the calls are written as the text protocol writes them.
    const Json text = RequestBudget::wire_messages(rows, 30, false);
    ASSERT_EQ(text.size(), 6u);
    for (const Json& m : text) EXPECT_FALSE(m.contains("tool_calls"));
    // Here the unanswered n2 is written out too, unlike in native form. The name moves to "tool",
    // and the arguments string is unpacked into a real object. As the reply had no text, the first
    // block starts without blank lines.
    EXPECT_EQ(text[1]["content"], "```tool_call\n{\"tool\":\"read_file\",\"arguments\":{\"path\":\"n1\"}}\n```\n\n"
                                  "```tool_call\n{\"tool\":\"read_file\",\"arguments\":{\"path\":\"n2\"}}\n```");
    EXPECT_EQ(text[2]["role"], "user");
    // Where the reply had text, a blank line separates it from the block.
    EXPECT_EQ(text[5]["content"], "thinking aloud\n\n```tool_call\n{\"tool\":\"read_file\",\"arguments\":{\"path\":\"n3\"}}\n```");
}

TEST(Fit, TrimmingNeverSeparatesANativeCallFromItsResults) {
    // Long filler makes each padded row cost about 100 tokens, so the budgets below cut the
    // history at different depths.
    const std::string k(400, 'k');
    const Json head = Json::array({Json{{"role", "system"}, {"content", "sys"}}});
    const std::vector<Message> conversation = {
        row(MessageRole::USER, "old " + k),
        native_reply("old " + k, {"o1", "o2"}),
        row(MessageRole::TOOL, "o1 " + k, "read_file", "o1", "ok"),
        row(MessageRole::TOOL, "o2 " + k, "read_file", "o2", "ok"),
        row(MessageRole::USER, "request"),
        native_reply("first " + k, {"f1"}),
        row(MessageRole::TOOL, "f1 " + k, "read_file", "f1", "ok"),
        native_reply("", {"s1"}),
        row(MessageRole::TOOL, "s1 " + k, "read_file", "s1", "ok"),
    };
    // The budgets run from ample to hopeless. The pairing must hold at every depth of trimming,
    // even at 10, where the messages that have to be sent do not fit.
    for (const std::int64_t budget : {100000, 900, 500, 200, 10}) {
        SCOPED_TRACE(budget);
        // The 4 is the index of the "request" row: rows before it are old history, rows after it
        // belong to this turn.
        const Json messages = RequestBudget::fit(head, conversation, 4, budget, 12000, true).messages;
        // Every tool message answers a call of the assistant message its run follows.
        std::vector<std::string> open;
        // `open` holds the ids of calls still waiting for a result. A tool message must find its
        // id there and takes it out, so a stray result or a second one for the same call fails.
        for (const Json& m : messages) {
            if (m["role"] == "tool") {
                const auto it = std::find(open.begin(), open.end(), m["tool_call_id"].get<std::string>());
                ASSERT_NE(it, open.end()) << messages.dump();
                open.erase(it);
                continue;
            }
            // A message of another role ends the run of results, so no call may still be waiting.
            // Clearing the list keeps one failure from causing more further on.
            EXPECT_TRUE(open.empty()) << "a call without its result: " << messages.dump();
            open.clear();
            if (m.contains("tool_calls")) {
                for (const Json& c : m["tool_calls"]) open.push_back(c["id"]);
            }
        }
        // The loop checks for waiting calls only when a further message arrives, so the last run
        // needs its own check.
        EXPECT_TRUE(open.empty());
        EXPECT_EQ(messages.back()["tool_call_id"], "s1") << "the latest reply and its result are always sent";
    }
}

TEST(Fit, DropsOldExchangesFirstThenThisTurnsOlderReplies) {
    const std::string k(400, 'k');  // 100 tokens + 4 per message
    const Json head = Json::array({Json{{"role", "system"}, {"content", "sys"}}});
    const std::vector<Message> conversation = {
        row(MessageRole::USER, "old " + k),          // exchange 1
        row(MessageRole::ASSISTANT, "old answer " + k),
        row(MessageRole::USER, "mid " + k),          // exchange 2
        row(MessageRole::ASSISTANT, "mid call " + k),
        row(MessageRole::TOOL, "mid result " + k, "read_file", "m1", "ok"),
        row(MessageRole::USER, "request"),           // index 5
        row(MessageRole::ASSISTANT, "first call " + k),
        row(MessageRole::TOOL, "first result " + k, "read_file", "f1", "ok"),
        row(MessageRole::ASSISTANT, "second call " + k),
        row(MessageRole::TOOL, "second result " + k, "read_file", "s1", "ok"),
    };
    // What each message of a fitted request begins with.
    const auto begins = [](const Json& messages) {
        std::vector<std::string> out;
        for (const Json& m : messages) {
            // Without a space, find gives npos and the whole text is taken, as with "sys" and
            // "request". A lone tool result opens with "Result", while a batch of several opens
            // with "Results".
            const std::string text = m["content"].get<std::string>();
            out.push_back(text.substr(0, text.find(' ')));
        }
        return out;
    };

    // The 5 is the index of the "request" row. One head message and ten rows make eleven, because
    // no two tool rows are neighbours here and none are merged.
    const RequestBudget::Fitted all = RequestBudget::fit(head, conversation, 5, 100000);
    EXPECT_EQ(all.messages.size(), 11u);
    EXPECT_EQ(all.dropped, 0u);
    EXPECT_FALSE(all.over_budget);
    // The reported figure must match an estimate of the final messages, tool headings included,
    // not of the stored rows.
    EXPECT_EQ(all.tokens, RequestBudget::estimate_tokens(all.messages));

    // Estimates: exchange 1 is 211 tokens, exchange 2 336, this turn's two
    // replies with their results 231 and 233; all of it with head and request 1020.
    struct Case {
        std::int64_t budget;
        std::size_t dropped;
        std::vector<std::string> begins;
        bool over;
    } cases[] = {
        {1020, 0, {"sys", "old", "old", "mid", "mid", "Result", "request", "first", "Result", "second", "Result"}, false},
        {1019, 2, {"sys", "mid", "mid", "Result", "request", "first", "Result", "second", "Result"}, false},
        {500, 5, {"sys", "request", "first", "Result", "second", "Result"}, false},
        {300, 7, {"sys", "request", "second", "Result"}, false},
        {100, 7, {"sys", "request", "second", "Result"}, true},
    };
    // An estimate is a quarter of the characters, rounded down, plus 4 per message: "sys" costs 4
    // and "request" 5. All of it is exactly 1020, which still fits. At 1019 exchange 1 goes,
    // leaving 809. At 500 exchange 2 follows, leaving 473. At 300 this turn's first reply goes
    // with its result, leaving 242. At 100 nothing more may be dropped, so the request is returned
    // and marked as over budget.
    for (const Case& c : cases) {
        const RequestBudget::Fitted fitted = RequestBudget::fit(head, conversation, 5, c.budget);
        EXPECT_EQ(fitted.dropped, c.dropped) << c.budget;
        EXPECT_EQ(begins(fitted.messages), c.begins) << c.budget;
        EXPECT_EQ(fitted.over_budget, c.over) << c.budget;
        if (!c.over) {
            EXPECT_LE(fitted.tokens, c.budget);
        }
        // The head is sent unchanged in each case, even when the request is over budget.
        EXPECT_EQ(fitted.messages[0], head[0]);
    }
}

// When dropping old rows is not enough, a tool result gives up what the
// budget needs, head and tail kept, down to a floor.
TEST(Fit, ToolResultsTakeWhatTheBudgetLeaves) {
    // 2000 characters cost 504 tokens. With 5 each for the request and the reply, 514 are taken
    // before the result gets any.
    const Json head = Json::array({Json{{"role", "system"}, {"content", std::string(2000, 's')}}});
    const std::vector<Message> conversation = {
        row(MessageRole::USER, "read it"),
        row(MessageRole::ASSISTANT, "a call"),
        row(MessageRole::TOOL, "HEAD" + std::string(1'000'000, 'm') + "TAIL", "run_command", "c1", "ok"),
    };
    for (const std::int64_t budget : {900, 1500, 3000}) {
        // Index 0 means there is no older exchange to drop, and the latest reply must stay with
        // its result. Shortening the result is the only way to fit: a budget of 900 leaves it 386
        // tokens, its heading included.
        const RequestBudget::Fitted fitted = RequestBudget::fit(head, conversation, 0, budget);
        EXPECT_FALSE(fitted.over_budget) << budget;
        EXPECT_LE(fitted.tokens, budget);
        // Without this lower bound, a version that cut the result far too short would pass as
        // well. The slack of 8 tokens is about 32 characters.
        EXPECT_GE(fitted.tokens, budget - 8) << "the result takes what is left";
        EXPECT_LT(fitted.result_chars, RequestBudget::TOOL_RESULT_CAP);
        const std::string result = fitted.messages.back()["content"];
        EXPECT_NE(result.find("HEAD"), std::string::npos);
        EXPECT_EQ(result.substr(result.size() - 4), "TAIL");
    }
    // 600 leaves the result 86 tokens, which its minimum length exceeds. It is cut to that minimum
    // and no further, and the request is reported as over budget.
    const RequestBudget::Fitted unfit = RequestBudget::fit(head, conversation, 0, 600);
    EXPECT_TRUE(unfit.over_budget);
    EXPECT_EQ(unfit.result_chars, RequestBudget::MIN_TOOL_RESULT_CHARS);
    const RequestBudget::Fitted roomy = RequestBudget::fit(head, conversation, 0, 100000);
    EXPECT_EQ(roomy.result_chars, RequestBudget::TOOL_RESULT_CAP) << "never more than the cap";
}

TEST(Budget, ReplyReserveIsAtMostAQuarterOfTheWindow) {
    // A quarter of 8192 is 2048, less than the reply limit of 4096, so the quarter counts. In the
    // larger window a quarter is 32768 and the limit itself is reserved.
    EXPECT_EQ(RequestBudget::reply_reserve(8192, 4096), 2048);
    EXPECT_EQ(RequestBudget::reply_reserve(131072, 4096), 4096);
    EXPECT_EQ(RequestBudget::reply_reserve(8192, 0), 2048) << "no limit: a quarter";
    // The prompt gets what the reserve leaves: 8192 - 2048 = 6144.
    EXPECT_EQ(RequestBudget::prompt_budget(8192, 4096), 6144);
    EXPECT_EQ(RequestBudget::context_chars(6144), 8192);
}

// The window as each kind of server reports it.
TEST(WindowDetection, AsksEachKindOfServerItsOwnWay) {
    struct Case {
        const char* what;
        ProviderKind kind;
        // Each server answers only the routes listed. Where other models are in a list, their size
        // is 1, so picking the wrong entry shows at once. The name "m" must also match "m:latest".
        std::vector<std::pair<std::string, std::string>> routes;
        // A size set in num_ctx wins over the model's own context_length, and that length alone
        // does not count: with only 131072 reported, the window is 4096. An n_ctx that is text,
        // not a number, is ignored.
        std::int64_t window;
    } cases[] = {
        {"ollama, loaded model", ProviderKind::OLLAMA,
         {{"GET /api/ps", R"({"models":[{"name":"other:latest","context_length":1},{"name":"m:latest","context_length":16384}]})"}},
         16384},
        {"ollama, num_ctx set", ProviderKind::OLLAMA,
         {{"GET /api/ps", R"({"models":[]})"},
          {"POST /api/show", R"({"parameters":"stop \"<x>\"\nnum_ctx                        32768","model_info":{"llama.context_length":131072}})"}},
         32768},
        {"ollama, served default", ProviderKind::OLLAMA,
         {{"POST /api/show", R"({"model_info":{"llama.context_length":131072}})"}},
         4096},
        {"llama.cpp style", ProviderKind::OPENAI, {{"GET /props", R"({"default_generation_settings":{"n_ctx":12288}})"}}, 12288},
        {"vLLM style", ProviderKind::OPENAI,
         {{"GET /v1/models", R"({"data":[{"id":"x","max_model_len":1},{"id":"m","max_model_len":65536}]})"}},
         65536},
        {"says nothing", ProviderKind::BRENVIK, {{"GET /props", R"({"n_ctx":"big"})"}}, 8192},
    };
    for (const Case& c : cases) {
        // A new server and a new budget for each case keep a remembered window from answering for
        // the next one.
        ScriptedServer server;
        for (const auto& [route, body] : c.routes) server.set_route(route, 200, body);
        auto settings = std::make_shared<Settings>();
        settings->endpoint = server.endpoint();
        settings->provider_kind = c.kind;
        settings->model = "m";
        const BrenvikClient client(settings);
        RequestBudget budget;
        EXPECT_EQ(budget.window(client, *settings), c.window) << c.what;
        // The scripted server counts probes apart from chat requests, so this list stays empty
        // although the window was asked for.
        EXPECT_TRUE(server.requests().empty()) << "no chat request: " << c.what;
    }
}

// One round of probes asks /props and the model list together.
TEST(WindowDetection, CachedPerEndpointAndModelUntilForgotten) {
    ScriptedServer server;
    server.set_route("GET /props", 200, R"({"n_ctx":2048})");
    auto settings = std::make_shared<Settings>();
    settings->endpoint = server.endpoint();
    settings->model = "m";
    const BrenvikClient client(settings);
    RequestBudget budget;
    EXPECT_EQ(budget.window(client, *settings), 2048);
    EXPECT_EQ(budget.window(client, *settings), 2048);
    // Two calls, but only the first one probed: one request to each of the two routes.
    EXPECT_EQ(server.probes().size(), 2u) << "one round";

    // Only the model differs, so the two further probes show that the model is part of what a
    // window is remembered under.
    Settings other = *settings;
    other.model = "n";
    budget.window(client, other);
    EXPECT_EQ(server.probes().size(), 4u) << "another model is asked anew";

    budget.forget();
    budget.window(client, *settings);
    EXPECT_EQ(server.probes().size(), 6u);

    // A configured size takes precedence over both the remembered window and the server's answer.
    Settings fixed = *settings;
    fixed.context_window = 100000;
    EXPECT_EQ(budget.window(client, fixed), 100000);
    EXPECT_EQ(server.probes().size(), 6u) << "a configured window is never probed";
}

// What a server says, a size or nothing, is kept in the database: a later
// run (a new budget on the same file) asks nothing, unless the settings
// changed since or the fact was learned for another kind of server. A server
// that refused the key or failed has said nothing to believe.
TEST(WindowDetection, WhatTheServerSaidIsKeptAcrossRuns) {
    testing::TempDir dir;
    Database db(dir.path() / "studio.db");
    ScriptedServer sized;
    sized.set_route("GET /props", 200, R"({"n_ctx":2048})");
    ScriptedServer mute;  // every probe route answers 404
    ScriptedServer locked;
    locked.set_route("GET /props", 401, "{}");
    locked.set_route("GET /v1/models", 401, "{}");
    struct Case {
        const char* what;
        // Held by reference, so the probe count of a server adds up over both runs of its case.
        ScriptedServer& server;
        std::int64_t window;
        // A 404 on each route counts as an answer that says nothing and is kept. A 401 is not
        // kept, so the next run sends both probes again.
        std::size_t probes_on_the_next_run;
    } cases[] = {
        {"a size", sized, 2048, 0},
        {"nothing", mute, RequestBudget::FALLBACK_WINDOW, 0},
        {"no answer to believe", locked, RequestBudget::FALLBACK_WINDOW, 2},
    };
    for (const Case& c : cases) {
        auto settings = std::make_shared<Settings>();
        // The trailing slash must not spoil the probe addresses: the first case still reads its
        // 2048.
        settings->endpoint = c.server.endpoint() + "/";
        settings->model = "m";
        const BrenvikClient client(settings);
        RequestBudget first{ServerFacts(&db)};
        EXPECT_EQ(first.window(client, *settings), c.window) << c.what;
        EXPECT_EQ(c.server.probes().size(), 2u) << c.what;

        // This budget shares only the database with the first one, so a window it gives without
        // probing must have come from there.
        RequestBudget next{ServerFacts(&db)};
        EXPECT_EQ(next.window(client, *settings), c.window) << c.what;
        EXPECT_EQ(c.server.probes().size(), 2u + c.probes_on_the_next_run) << c.what;
    }

    auto settings = std::make_shared<Settings>();
    settings->endpoint = sized.endpoint();
    settings->model = "m";
    const BrenvikClient client(settings);
    RequestBudget changed{ServerFacts(&db)};
    // Forgetting has to cover the stored fact too. If it cleared only the budget's own memory,
    // this new budget would answer from the database and the count would stay at 2.
    changed.forget();
    EXPECT_EQ(changed.window(client, *settings), 2048);
    EXPECT_EQ(sized.probes().size(), 4u) << "asked again after a settings change";
    Settings ollama = *settings;
    ollama.provider_kind = ProviderKind::OLLAMA;
    RequestBudget other_kind{ServerFacts(&db)};
    // The stored 2048 belongs to the other kind of server and is not used. This server has no
    // Ollama routes, so the fallback is the result.
    EXPECT_EQ(other_kind.window(client, ollama), RequestBudget::FALLBACK_WINDOW);
    EXPECT_EQ(sized.probes().size(), 6u) << "another kind of server is asked its own way";
}

TEST(WindowDetection, AnUnreachableServerGivesTheFallbackAndIsAskedAgainLater) {
    auto settings = std::make_shared<Settings>();
    // Nothing accepts connections on this port, so the probes fail at once. The caller still gets
    // a usable window and no error.
    settings->endpoint = "http://127.0.0.1:" + std::to_string(inference_test::refused_port()) + "/v1";
    for (ProviderKind kind : {ProviderKind::OLLAMA, ProviderKind::OPENAI}) {
        settings->provider_kind = kind;
        const BrenvikClient client(settings);
        RequestBudget budget;
        EXPECT_EQ(budget.window(client, *settings), RequestBudget::FALLBACK_WINDOW);
    }
}

// A server that makes the probes wait and then says nothing is not asked
// again on every request; probes stopped by the turn's Stop are not taken
// for an answer. The two probes of a round wait side by side.
TEST(WindowDetection, ProbesThatWaitedInVainAreNotRepeatedButStoppedOnesAre) {
    inference_test::LocalServer slow;
    // Atomic because the handler runs on the server's threads while the test reads the count.
    std::atomic<int> asked{0};
    slow.http().Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
        ++asked;
        // The wait makes the order of the probes measurable: one after the other they would need
        // at least 2200 ms, over the 2100 ms limit below, while side by side they need about 1100.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        res.status = 503;
    });
    slow.start();
    auto settings = std::make_shared<Settings>();
    settings->endpoint = slow.endpoint();
    settings->model = "m";
    const BrenvikClient client(settings);
    RequestBudget budget;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(budget.window(client, *settings), RequestBudget::FALLBACK_WINDOW);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2100)) << "asked together";
    EXPECT_EQ(asked.load(), 2) << "/props and the model list";
    // The fallback is remembered within this budget although a 503 told it nothing. Otherwise each
    // request of a turn would wait for the slow server again.
    EXPECT_EQ(budget.window(client, *settings), RequestBudget::FALLBACK_WINDOW);
    EXPECT_EQ(asked.load(), 2) << "not asked again";
    budget.forget();
    budget.window(client, *settings);
    EXPECT_EQ(asked.load(), 4) << "asked again after a settings change";

    testing::SilentServer silent;
    // The new endpoint alone makes the budget ask afresh, as windows are remembered per endpoint.
    settings->endpoint = silent.endpoint();
    std::atomic<bool> stop{false};
    // Stops only after both probes have connected, so the round is broken off while it waits and
    // not before it starts.
    std::thread stopper([&] {
        silent.wait_for_accepted(2);
        stop = true;
    });
    EXPECT_EQ(budget.window(client, *settings, [&] { return stop.load(); }), RequestBudget::FALLBACK_WINDOW);
    stopper.join();
    // The flag must be cleared after the join and before the next round, or that round would count
    // as stopped from the outset.
    stop = false;
    std::thread again([&] {
        // The server counts connections over its whole life, so 4 means the two of the stopped
        // round plus two new ones.
        silent.wait_for_accepted(4);
        stop = true;
    });
    budget.window(client, *settings, [&] { return stop.load(); });
    again.join();
    EXPECT_EQ(silent.accepted(), 4) << "a stopped round is asked again";
}

}  // namespace
}  // namespace brenvik
