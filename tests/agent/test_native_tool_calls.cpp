// Whole turns whose tool calls travel as the server's own tool calls: the
// streaming shapes of the servers in use, calls left in the text, a strict
// server, the choice of protocol and what it learns, and reasoning models.
// Each turn runs three calls; the requests' messages are checked exactly.

#include "agent/agent_engine.h"
#include "agent/server_facts.h"
#include "agent/agent_test_support.h"
#include "agent/prompts.h"
#include "agent/request_budget.h"
#include "agent/tool_protocol_choice.h"
#include "agent/tool_manager.h"
#include "common/scripted_server.h"
#include "common/temp_dir.h"
#include "db/database.h"
#include "workspace/project_service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brenvik {
namespace {

using testing::Recorder;
using testing::ScriptedReply;
using testing::ScriptedServer;
using testing::TempDir;
using testing::wait_until;
using OJson = nlohmann::ordered_json;

struct Call {
    std::string id;
    std::string path;  // every call reads a file
    std::string arguments() const { return "{\"path\":\"" + path + "\"}"; }
};

// The turn every case plays: two calls at once, then one, then prose.
const std::vector<Call> kFirst = {{"call_a", "a.txt"}, {"call_b", "b.txt"}};
const std::vector<Call> kSecond = {{"call_c", "c.txt"}};

std::string data(const OJson& delta, const char* finish = nullptr) {
    OJson chunk;
    chunk["choices"] = OJson::array({OJson{{"index", 0}, {"delta", delta}}});
    if (finish != nullptr) chunk["choices"][0]["finish_reason"] = finish;
    return "data: " + chunk.dump() + "\n\n";
}

std::string done() { return data(OJson::object(), "tool_calls") + "data: [DONE]\n\n"; }

OJson call_delta(const Call& c, std::optional<int> index, const std::optional<std::string>& arguments) {
    OJson d;
    if (index) d["index"] = *index;
    d["id"] = c.id;
    d["type"] = "function";
    d["function"]["name"] = "read_file";
    if (arguments) d["function"]["arguments"] = *arguments;
    return d;
}

OJson fragment(int index, const std::string& piece) {
    return OJson{{"index", index}, {"function", {{"arguments", piece}}}};
}

// Name and id first, then the arguments in fragments, the calls interleaved.
std::string openai_stream(const std::vector<Call>& calls) {
    std::string out = data({{"role", "assistant"}, {"content", nullptr}});
    for (std::size_t i = 0; i < calls.size(); ++i) {
        out += data({{"tool_calls", OJson::array({call_delta(calls[i], static_cast<int>(i), "")})}});
    }
    for (const std::size_t half : {0, 1}) {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const std::string a = calls[i].arguments();
            const std::string piece = half == 0 ? a.substr(0, a.size() / 2) : a.substr(a.size() / 2);
            out += data({{"tool_calls", OJson::array({fragment(static_cast<int>(i), piece)})}});
        }
    }
    return out + done();
}

// The id in the first delta of a call, then small fragments; the content
// keeps the call as text too, as a mismatched parser leaves it.
std::string vllm_stream(const std::vector<Call>& calls) {
    std::string out = data({{"role", "assistant"}, {"content", "```tool_call\n{\"tool\": \"read_file\", "
                                                               "\"arguments\": {\"path\": \"" + calls[0].path + "\"}}\n```"}});
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const int index = static_cast<int>(i);
        out += data({{"tool_calls", OJson::array({call_delta(calls[i], index, std::nullopt)})}});
        const std::string a = calls[i].arguments();
        for (std::size_t at = 0; at < a.size(); at += 3) {
            out += data({{"tool_calls", OJson::array({fragment(index, a.substr(at, 3))})}});
        }
    }
    return out + done();
}

// The whole call in one delta.
std::string llama_stream(const std::vector<Call>& calls) {
    std::string out;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        out += data({{"tool_calls", OJson::array({call_delta(calls[i], static_cast<int>(i), calls[i].arguments())})}});
    }
    return out + done();
}

// A whole call per chunk, each as index 0.
std::string ollama_stream(const std::vector<Call>& calls) {
    std::string out;
    for (const Call& c : calls) {
        out += data({{"role", "assistant"}, {"content", ""}, {"tool_calls", OJson::array({call_delta(c, 0, c.arguments())})}});
    }
    return out + done();
}

// The calls as fenced blocks in the content (a template that is not tool-aware).
std::string fenced_text(const std::vector<Call>& calls) {
    std::string out = "Reading.";
    for (const Call& c : calls) {
        out += "\n```tool_call\n{\"tool\": \"read_file\", \"arguments\": {\"path\": \"" + c.path + "\"}}\n```";
    }
    return out;
}

ScriptedReply raw(std::string stream) {
    ScriptedReply r;
    r.raw_stream = std::move(stream);
    return r;
}

// The assistant message and tool messages a native batch goes back as.
std::vector<OJson> native_wire(const std::vector<Call>& calls) {
    OJson assistant;
    assistant["role"] = "assistant";
    assistant["content"] = nullptr;
    assistant["tool_calls"] = OJson::array();
    for (const Call& c : calls) {
        assistant["tool_calls"].push_back(
            {{"id", c.id}, {"type", "function"}, {"function", {{"name", "read_file"}, {"arguments", c.arguments()}}}});
    }
    std::vector<OJson> out{assistant};
    for (const Call& c : calls) {
        out.push_back({{"role", "tool"}, {"tool_call_id", c.id}, {"name", "read_file"}, {"content", c.path.substr(0, 1) + "!\n"}});
    }
    return out;
}

class NativeTurn : public ::testing::Test {
protected:
    void SetUp() override {
        settings.endpoint = server.endpoint();
        settings.model = "m";
        settings.context_window = 32768;
        settings.autonomy_level = AutonomyLevel::FULL_AGENT;
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
            std::ofstream(project.path() / name, std::ios::binary) << name[0] << "!\n";
        }
    }

    void make_engine() {
        AgentCollaborators with;
        with.db = &db;
        with.project_service = std::make_shared<ProjectService>(&db, project.path() / ".snapshots");
        engine = std::make_unique<AgentEngine>(settings, std::move(with));
        recorder = std::make_unique<Recorder>(*engine);
        engine->set_project(QString::fromStdString(project.path().string()));
        QCoreApplication::processEvents();
    }

    void turn(const QString& text) { ASSERT_TRUE(testing::run_turn(*engine, *recorder, text)); }

    std::string prompt(bool text_protocol) { return testing::turn_system_prompt(*engine, settings, text_protocol); }

    // Each file was read once, in order, and the turn answered.
    void expect_three_reads_once(const std::string& answer) {
        EXPECT_EQ(recorder->of("finished"), (std::vector<std::string>{"read_file ok", "read_file ok", "read_file ok"}));
        EXPECT_EQ(recorder->of("message"), std::vector<std::string>{answer});
        EXPECT_TRUE(recorder->of("error").empty()) << recorder->of("error").front();
    }

    // The system messages and the request that every request of the turn begins with.
    static std::vector<OJson> head_of(const OJson& request) {
        std::vector<OJson> head;
        for (const OJson& m : request["messages"]) head.push_back(m);
        return head;
    }

    ScriptedServer server;
    TempDir project{"brenvik-native"};
    Database db{":memory:"};
    Settings settings;
    std::unique_ptr<AgentEngine> engine;
    std::unique_ptr<Recorder> recorder;
};

TEST_F(NativeTurn, EachServersStreamingShapeRunsAThreeCallTurn) {
    const struct {
        const char* name;
        std::function<std::string(const std::vector<Call>&)> stream;
        ProviderKind kind;
    } cases[] = {
        {"name first, fragments, parallel by index", openai_stream, ProviderKind::OPENAI},
        {"id first, fragments, the call also left in the text", vllm_stream, ProviderKind::BRENVIK},
        {"whole call in one delta", llama_stream, ProviderKind::BRENVIK},
        {"whole call per chunk at index 0", ollama_stream, ProviderKind::OLLAMA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer own;
        settings.endpoint = own.endpoint();
        settings.provider_kind = c.kind;
        settings.tool_protocol = ToolProtocol::NATIVE;
        own.set_strict(true);  // role "tool" only in answer to a preceding tool_calls
        make_engine();
        own.push(raw(c.stream(kFirst)));
        own.push(raw(c.stream(kSecond)));
        own.push("All read.");
        turn("read the files");
        expect_three_reads_once("All read.");
        EXPECT_EQ(recorder->of("protocol"), std::vector<std::string>{"native"});
        // The schemas sent with each request count against the window.
        const std::int64_t schema_tokens = RequestBudget::estimate_tool_tokens(engine->tool_manager()->list_tools());
        EXPECT_GT(schema_tokens, 500);
        const std::string used = recorder->of("budget").front();
        EXPECT_GT(std::stoll(used.substr(0, used.find('/'))), schema_tokens);

        const auto requests = own.requests();
        ASSERT_EQ(requests.size(), 3u);
        const std::vector<OJson> head = head_of(requests[0]);
        ASSERT_GE(head.size(), 2u);
        EXPECT_EQ(head.front(), (OJson{{"role", "system"}, {"content", prompt(false)}})) << "no text protocol";
        EXPECT_EQ(head.back(), (OJson{{"role", "user"}, {"content", "read the files"}}));
        std::vector<OJson> expected = head;
        for (const OJson& m : native_wire(kFirst)) expected.push_back(m);
        EXPECT_EQ(head_of(requests[1]), expected);
        for (const OJson& m : native_wire(kSecond)) expected.push_back(m);
        EXPECT_EQ(head_of(requests[2]), expected);
        for (const OJson& r : requests) {
            EXPECT_EQ(r["tools"].size(), 15u);
            EXPECT_EQ(r.contains("tool_choice"), c.kind != ProviderKind::OLLAMA);
        }

        // The next turn sends the stored calls in the same paired form.
        own.push("Still here.");
        turn("and now?");
        EXPECT_TRUE(recorder->of("error").empty());
        const OJson next = own.requests().back()["messages"];
        EXPECT_EQ(next[next.size() - 2]["content"], "All read.");
        engine.reset();
    }
}

// Calls a server leaves in the text of a native reply are read from it, and
// calls a server adds to a text-protocol reply are used; either way each
// runs once and its results go back in the form the request used.
TEST_F(NativeTurn, CallsCrossingOverFromTheOtherProtocolRunOnce) {
    for (const ToolProtocol protocol : {ToolProtocol::NATIVE, ToolProtocol::TEXT}) {
        SCOPED_TRACE(value(protocol));
        ScriptedServer own;
        own.set_strict(true);
        settings.endpoint = own.endpoint();
        settings.tool_protocol = protocol;
        make_engine();
        const bool native = protocol == ToolProtocol::NATIVE;
        own.push(native ? testing::reply(fenced_text(kFirst)) : raw(llama_stream(kFirst)));
        own.push(native ? testing::reply(fenced_text(kSecond)) : raw(llama_stream(kSecond)));
        own.push("All read.");
        turn("read the files");
        expect_three_reads_once("All read.");

        const auto requests = own.requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[0]["messages"][0]["content"], prompt(!native));
        const OJson last = requests[2]["messages"];
        for (const OJson& r : requests) EXPECT_EQ(r.contains("tools"), native);
        for (const OJson& m : last) EXPECT_NE(m["role"], "tool") << "no tool_calls to answer";
        // ..., assistant (calls as text), user (results), assistant, user
        const std::size_t n = last.size();
        ASSERT_GE(n, 5u);
        EXPECT_EQ(last[n - 4]["content"], native ? fenced_text(kFirst)
                                                 : "```tool_call\n{\"tool\":\"read_file\",\"arguments\":{\"path\":\"a.txt\"}}\n```"
                                                   "\n\n```tool_call\n{\"tool\":\"read_file\",\"arguments\":{\"path\":\"b.txt\"}}\n```");
        const std::string results = last[n - 3]["content"];
        EXPECT_EQ(last[n - 3]["role"], "user");
        EXPECT_EQ(results.rfind("Results of the tool calls above, in order:", 0), 0u) << results;
        EXPECT_NE(results.find("a!\n"), std::string::npos);
        EXPECT_NE(results.find("b!\n"), std::string::npos);
        engine.reset();
    }
}

TEST_F(NativeTurn, AWholeAnswersToolCallsRunToo) {
    settings.tool_protocol = ToolProtocol::NATIVE;
    settings.streaming = false;
    make_engine();
    const auto body = [](const std::vector<Call>& calls) {
        OJson message{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", OJson::array()}};
        for (const Call& c : calls) message["tool_calls"].push_back(call_delta(c, std::nullopt, c.arguments()));
        OJson answer;
        answer["choices"] = OJson::array({OJson{{"message", message}, {"finish_reason", "tool_calls"}}});
        return answer.dump();
    };
    for (const auto& calls : {kFirst, kSecond}) {
        ScriptedReply r;
        r.raw_body = body(calls);
        server.push(r);
    }
    server.push("All read.", false);
    turn("read the files");
    expect_three_reads_once("All read.");
    std::vector<OJson> expected = head_of(server.requests()[0]);
    for (const auto& calls : {kFirst, kSecond}) {
        for (const OJson& m : native_wire(calls)) expected.push_back(m);
    }
    EXPECT_EQ(head_of(server.requests()[2]), expected);
}

// A server that refuses tools is asked once more in text form within the
// same request, and the endpoint and model keep the text protocol.
TEST_F(NativeTurn, AServerThatRefusesToolsFallsBackOnceAndIsRemembered) {
    make_engine();
    ScriptedReply refused;
    refused.status = 400;
    refused.error_body = R"({"error":{"message":"registry.ollama.ai/library/m does not support tools"}})";
    server.push(refused);
    server.push(fenced_text(kFirst));
    server.push(fenced_text(kSecond));
    server.push("All read.");
    turn("read the files");
    expect_three_reads_once("All read.");
    EXPECT_EQ(recorder->of("protocol"), (std::vector<std::string>{"native", "text"}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_TRUE(requests[0].contains("tools"));
    EXPECT_EQ(requests[0]["messages"][0]["content"], prompt(false));
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_FALSE(requests[i].contains("tools"));
        EXPECT_EQ(requests[i]["messages"][0]["content"], prompt(true));
    }
    const std::vector<OJson> asked = head_of(requests[0]);
    const std::vector<OJson> again = head_of(requests[1]);
    EXPECT_EQ(std::vector<OJson>(again.begin() + 1, again.end()), std::vector<OJson>(asked.begin() + 1, asked.end()))
        << "the same request, in text form";

    server.push("Again.");
    turn("more");
    EXPECT_EQ(recorder->of("protocol"), std::vector<std::string>{"text"});
    EXPECT_FALSE(server.requests().back().contains("tools"));
    EXPECT_EQ(server.request_count(), 5u);

    // It is kept with what else was learnt about the server: a later run on
    // the same data knows it too, and sends no tools at all.
    const auto kept = db.get_server_fact(ServerFacts::endpoint_key(settings.endpoint), "m", "tool_protocol");
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->value, "text");
    make_engine();
    server.push("Later.");
    turn("later");
    EXPECT_FALSE(server.requests().back().contains("tools"));
    EXPECT_EQ(server.request_count(), 6u);

    // An error that is not about tools is no reason to change.
    ScriptedServer other;
    settings.endpoint = other.endpoint();
    make_engine();
    ScriptedReply failed;
    failed.status = 400;
    failed.error_body = R"({"error":{"message":"context length exceeded"}})";
    other.push(failed);
    turn("hi");
    EXPECT_EQ(other.request_count(), 1u);
    EXPECT_EQ(recorder->of("protocol"), std::vector<std::string>{"native"});
    EXPECT_EQ(recorder->of("error").size(), 1u);
}

// Which failures of a request with tools mean "no tools here".
TEST(ToolProtocolChoiceRefusal, OnlyAnErrorAboutToolsCounts) {
    const struct {
        ClientErrorKind kind;
        long status;
        const char* text;
        bool refuses;
    } cases[] = {
        {ClientErrorKind::HTTP_STATUS, 400, "HTTP 400 from inference endpoint: registry.ollama.ai/library/m does not support tools", true},
        {ClientErrorKind::HTTP_STATUS, 422, "HTTP 422 from inference endpoint: tools is not supported by this model", true},
        {ClientErrorKind::HTTP_STATUS, 500, "HTTP 500 from inference endpoint: tools param requires --jinja flag", true},
        {ClientErrorKind::HTTP_STATUS, 400, "HTTP 400 from inference endpoint: Unrecognized request argument supplied: tools", true},
        {ClientErrorKind::HTTP_STATUS, 400, "HTTP 400 from inference endpoint: \"auto\" tool choice requires --enable-auto-tool-choice", true},
        {ClientErrorKind::REPORTED, 0, "Error from inference endpoint: model does not support tools", true},
        {ClientErrorKind::HTTP_STATUS, 400, "HTTP 400 from inference endpoint: context length exceeded", false},
        {ClientErrorKind::HTTP_STATUS, 404, "HTTP 404 from inference endpoint: tool_choice route not found", false},
        {ClientErrorKind::CONNECT, 0, "Could not connect: does not support tools", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToolProtocolChoice::refuses_tools(BrenvikClientError(c.kind, c.text, c.status)), c.refuses) << c.text;
    }
}

// What auto chooses, from what the server says of the model and the window.
TEST_F(NativeTurn, AutoAsksTheServerAndWeighsTheWindow) {
    const struct {
        const char* name;
        ProviderKind kind;
        std::int64_t window;
        const char* route;
        const char* answer;
        const char* expected;
    } cases[] = {
        {"Ollama, a model with tools", ProviderKind::OLLAMA, 32768, "POST /api/show", R"({"capabilities":["completion","tools"]})", "native"},
        {"Ollama, a model without tools", ProviderKind::OLLAMA, 32768, "POST /api/show", R"({"capabilities":["completion"]})", "text"},
        {"Ollama, tools on a small window", ProviderKind::OLLAMA, 4096, "POST /api/show", R"({"capabilities":["tools"]})", "native"},
        {"a template that handles tools", ProviderKind::BRENVIK, 32768, "GET /props", R"({"chat_template_caps":{"supports_tool_calls":true}})", "native"},
        {"a template that does not", ProviderKind::BRENVIK, 32768, "GET /props", R"({"chat_template_caps":{"supports_tool_calls":false}})", "text"},
        {"an older template naming tools", ProviderKind::BRENVIK, 32768, "GET /props", R"({"chat_template":"{% if tools %}..."})", "native"},
        {"a server that says nothing", ProviderKind::OPENAI, 32768, "GET /none", "{}", "native"},
        {"a server that says nothing, small window", ProviderKind::OPENAI, 4096, "GET /none", "{}", "text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer own;
        std::string route = c.route;
        own.set_route(route, 200, c.answer);
        settings.endpoint = own.endpoint();
        settings.provider_kind = c.kind;
        settings.context_window = c.window;
        make_engine();
        own.push("Hello.");
        turn("hi");
        EXPECT_EQ(recorder->of("protocol"), std::vector<std::string>{c.expected});
        EXPECT_EQ(own.requests().front().contains("tools"), std::string(c.expected) == "native");
        // Asked once per endpoint and model.
        own.push("Hello.");
        turn("hi");
        const auto probes = own.probes();
        EXPECT_EQ(std::count(probes.begin(), probes.end(), route), std::string(c.route) == "GET /none" ? 0 : 1);
        engine.reset();
    }
}

// Reasoning is shown apart, never read for calls, never sent back and never
// the answer.
TEST_F(NativeTurn, ReasoningStaysOutOfCallsAnswersAndLaterRequests) {
    settings.tool_protocol = ToolProtocol::NATIVE;
    make_engine();
    const std::string hidden_call = "```tool_call\n{\"tool\": \"read_file\", \"arguments\": {\"path\": \"a.txt\"}}\n```";
    // Reasoning in its own member, before native calls.
    server.push(raw(data({{"reasoning_content", "First a and b. " + hidden_call}}) +
                    llama_stream(kFirst)));
    // Reasoning in the content, with a call inside it, then a text call after it.
    server.push(testing::reply("<think>Now c. " + hidden_call + "</think>\n\n" + fenced_text(kSecond)));
    server.push(testing::reply("<think>Done thinking.</think>All read."));
    turn("read the files");
    expect_three_reads_once("All read.");
    EXPECT_EQ(recorder->of("thought"),
              (std::vector<std::string>{"First a and b. " + hidden_call, "Now c. " + hidden_call, "Done thinking."}));
    for (const OJson& r : server.requests()) {
        const std::string sent = r["messages"].dump();
        EXPECT_EQ(sent.find("think"), std::string::npos);
        EXPECT_EQ(sent.find("Now c."), std::string::npos);
    }
    std::vector<std::string> kept;  // the reasoning each stored reply keeps for the chat
    for (const Message& m : db.list_messages(*engine->session_id())) {
        EXPECT_EQ(m.content.find("think"), std::string::npos) << m.content;
        if (m.role == MessageRole::ASSISTANT) kept.push_back(m.metadata.value(AgentEngine::REASONING_KEY, ""));
    }
    EXPECT_EQ(kept, (std::vector<std::string>{"First a and b. " + hidden_call, "Now c. " + hidden_call, "Done thinking."}));

    // A reply that is thinking alone is no answer.
    server.push(testing::reply("<think>Hmm.</think>"));
    turn("and?");
    EXPECT_EQ(recorder->of("message"), std::vector<std::string>{""});
    EXPECT_EQ(recorder->of("error"), std::vector<std::string>{"The model gave no answer, only its reasoning."});
}

}  // namespace
}  // namespace brenvik
