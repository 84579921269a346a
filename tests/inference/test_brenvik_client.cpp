#include "inference/brenvik_client.h"
#include "inference/brenvik_client_p.h"
#include "inference/reply_parts_p.h"

#include "common/silent_server.h"
#include "core/logging.h"
#include "inference/local_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brenvik {
namespace {

using inference_test::Gate;
using inference_test::LocalServer;
using inference_test::Piece;
using inference_test::delta_line;
using inference_test::stream_pieces;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kKey = "sk-live-9f8e7d6c5b4a39281706";
const std::string kEllipsis = "\xE2\x80\xA6";

std::shared_ptr<Settings> settings_for(const LocalServer& server, const std::string& key = "") {
    auto settings = std::make_shared<Settings>();
    settings->endpoint = server.endpoint();
    settings->api_key = key;
    return settings;
}

ChatMessages hello() { return {Json{{"role", "user"}, {"content", "hello"}}}; }

ChatOptions collecting(std::vector<std::string>& chunks, bool stream = true) {
    ChatOptions options;
    options.stream = stream;
    options.on_chunk = [&chunks](const std::string& delta) { chunks.push_back(delta); };
    return options;
}

std::string error_text(const std::function<void()>& call) {
    try {
        call();
    } catch (const BrenvikClientError& e) {
        return e.what();
    }
    ADD_FAILURE() << "no BrenvikClientError";
    return {};
}

TEST(BrenvikClient, RefusesMissingSettings) {
    try {
        BrenvikClient client(nullptr);
        FAIL();
    } catch (const InvalidArgumentError& e) {
        EXPECT_STREQ(e.what(), "BrenvikClient requires a Settings instance");
    }
}

TEST(BrenvikClient, SendsHeadersAndOrderedBodyOnTheWire) {
    LocalServer server;
    httplib::Headers seen_headers;
    std::string seen_body;
    server.http().Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
        seen_headers = req.headers;
        seen_body = req.body;
        res.set_content(R"({"choices":[{"message":{"content":"hi there"}}]})", "application/json");
    });
    server.start();
    auto settings = settings_for(server, "  " + std::string(kKey) + " \t");
    BrenvikClient client(settings);

    Message tool_reply;
    tool_reply.role = MessageRole::TOOL;
    tool_reply.content = "ok";
    tool_reply.tool_call_id = "call-1";
    tool_reply.name = "read_file";
    ChatOptions options;
    options.stream = false;
    options.tools = Json::array({Json{{"type", "function"}}});
    options.max_tokens = 7;

    EXPECT_EQ(client.chat({Json{{"role", "system"}, {"content", "be brief"}}, tool_reply}, options), "hi there");

    const auto header = [&](const char* name) {
        const auto it = seen_headers.find(name);
        return it == seen_headers.end() ? std::string("<absent>") : it->second;
    };
    EXPECT_EQ(header("Authorization"), "Bearer " + std::string(kKey));
    EXPECT_EQ(header("Content-Type"), "application/json");
    EXPECT_EQ(header("Accept"), "application/json");
    const Json body = Json::parse(seen_body);
    EXPECT_EQ(body.dump(),
              R"({"model":"bvk-small","messages":[{"role":"system","content":"be brief"},)"
              R"({"role":"tool","content":"ok","tool_call_id":"call-1","name":"read_file"}],)"
              R"("stream":false,"temperature":0.3,"max_tokens":7,"tools":[{"type":"function"}],"tool_choice":"auto"})");
}

TEST(BrenvikClient, UndecodableBytesInAMessageGoOutAsReplacementCharacters) {
    LocalServer server;
    std::string seen_body;
    server.http().Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
        seen_body = req.body;
        res.set_content(R"({"choices":[{"message":{"content":"ok"}}]})", "application/json");
    });
    server.start();
    ChatOptions options;
    options.stream = false;
    EXPECT_EQ(BrenvikClient(settings_for(server)).chat({Json{{"role", "user"}, {"content", "bin \xff\xfe"}}}, options),
              "ok");
    EXPECT_THAT(seen_body, HasSubstr("bin \xEF\xBF\xBD\xEF\xBF\xBD"));
}

TEST(BrenvikClient, AuthorizationHeaderOnlyForANonBlankKey) {
    const struct {
        const char* key;
        const char* expected;  // nullptr: no header
    } cases[] = {{"", nullptr}, {"  \t ", nullptr}, {" abc123 ", "Bearer abc123"}};
    for (const auto& c : cases) {
        auto settings = std::make_shared<Settings>();
        settings->api_key = c.key;
        const detail::Headers headers = detail::_headers(*settings);
        ASSERT_GE(headers.size(), 2u);
        EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
        EXPECT_EQ(headers[1], (std::pair<std::string, std::string>{"Accept", "application/json"}));
        if (c.expected) {
            ASSERT_EQ(headers.size(), 3u) << c.key;
            EXPECT_EQ(headers[2].second, c.expected);
        } else {
            EXPECT_EQ(headers.size(), 2u) << "key '" << c.key << "'";
        }
    }
}

TEST(BrenvikClient, PayloadOmissionRules) {
    const Json tools = Json::array({Json{{"type", "function"}}});
    const struct {
        const char* name;
        ProviderKind kind;
        RequestOptions options;
        const char* expected_after_messages;
    } cases[] = {
        {"defaults", ProviderKind::BRENVIK, {}, R"("stream":true,"temperature":0.3,"max_tokens":4096})"},
        {"caller temperature 0 is a value", ProviderKind::BRENVIK, {true, std::nullopt, 0.0, std::nullopt, ""},
         R"("stream":true,"temperature":0.0,"max_tokens":4096})"},
        {"caller max_tokens 0 omits the key", ProviderKind::BRENVIK, {false, std::nullopt, std::nullopt, 0, std::nullopt},
         R"("stream":false,"temperature":0.3})"},
        {"empty tool list sends nothing", ProviderKind::OPENAI, {true, Json::array(), std::nullopt, std::nullopt, std::nullopt},
         R"("stream":true,"temperature":0.3,"max_tokens":4096})"},
        {"tools with choice", ProviderKind::OPENAI, {true, tools, 0.5, 10, std::nullopt},
         R"("stream":true,"temperature":0.5,"max_tokens":10,"tools":[{"type":"function"}],"tool_choice":"auto"})"},
        {"ollama takes no tool_choice", ProviderKind::OLLAMA, {true, tools, std::nullopt, std::nullopt, std::nullopt},
         R"("stream":true,"temperature":0.3,"max_tokens":4096,"tools":[{"type":"function"}]})"},
    };
    for (const auto& c : cases) {
        auto settings = std::make_shared<Settings>();
        settings->provider_kind = c.kind;
        const Json body = detail::_build_payload(*settings, Json::array(), c.options);
        EXPECT_EQ(body.dump(), std::string(R"({"model":"bvk-small","messages":[],)") + c.expected_after_messages)
            << c.name;
    }
    auto settings = std::make_shared<Settings>();
    settings->temperature.reset();  // stored as null: the request leaves the keys out
    settings->max_tokens.reset();
    EXPECT_EQ(detail::_build_payload(*settings, Json::array(), {}).dump(),
              R"({"model":"bvk-small","messages":[],"stream":true})");
    RequestOptions own_model;
    own_model.model = "bvk-large";
    EXPECT_EQ(detail::_build_payload(*settings, Json::array(), own_model)["model"], "bvk-large");
}

TEST(BrenvikClient, UnsupportedMessageItemIsATypeErrorNotTranslated) {
    BrenvikClient client(std::make_shared<Settings>());
    try {
        client.chat({Json("just text")});
        FAIL();
    } catch (const BrenvikClientError&) {
        FAIL() << "translated";
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "Unsupported message type: string; expected dict or Message");
    }
}

TEST(BrenvikClient, ContentForms) {
    const Json three_parts = Json::parse(
        R"([{"type":"text","text":"a"},{"type":"image_url","text":"X"},{"text":"b"},{"type":null,"text":"c"},{"type":"text"}])");
    const struct {
        const char* name;
        Json content;
        const char* expected;
    } cases[] = {
        {"string", "plain", "plain"},
        {"null", nullptr, ""},
        {"list of parts", three_parts, "abc"},
        {"number", 42, "42"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::_extract_full_text(Json{{"choices", {{{"message", {{"content", c.content}}}}}}}),
                  c.expected)
            << c.name;
        EXPECT_EQ(detail::_delta_from_sse_obj(Json{{"choices", {{{"delta", {{"content", c.content}}}}}}}),
                  c.expected)
            << c.name;
    }
    for (const char* shape : {R"([1,2])", R"({"choices":[]})", R"({"choices":null})", R"({"choices":["x"]})",
                              R"({"choices":[{"message":null}]})", R"({"choices":[{"message":{}}]})"}) {
        EXPECT_EQ(detail::_extract_full_text(Json::parse(shape)), "") << shape;
    }
}

TEST(BrenvikClient, StreamLineKinds) {
    LocalServer server;
    server.http().Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
        stream_pieces(res, {{": keep-alive\n"},
                            {"event: message\nid: 7\nretry: 100\n"},
                            {"data:\n\n   \n"},
                            {"data:{\"choices\":[{\"delta\":{\"content\":\"A\"}}]}\r\n"},
                            {"data: {broken json\n"},
                            {delta_line("B", "\r")},
                            {"data: {\"choices\":[{\"delta\":{\"content\":[{\"type\":\"text\",\"text\":\"C\"},"
                             "{\"type\":\"other\",\"text\":\"-\"},{\"text\":\"D\"}]}}]}\n"},
                            {"data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n"},
                            {delta_line("E\xff")},
                            {"data: [DONE]\n"},
                            {delta_line("after-done")}});
    });
    server.start();
    BrenvikClient client(settings_for(server));
    std::vector<std::string> chunks;
    EXPECT_EQ(client.chat(hello(), collecting(chunks)), "ABCDE\xEF\xBF\xBD");
    EXPECT_EQ(chunks, (std::vector<std::string>{"A", "B", "CD", "E\xEF\xBF\xBD"}));
}

// A server that has accepted the request (HTTP 200) and then fails reports
// the failure inside the stream: that ends the reply as an error, never as an
// empty answer. Deltas that came before stay delivered.
TEST(BrenvikClient, ErrorsInsideAStreamEndItAsErrors) {
    const std::string prefix = "Error from inference endpoint: ";
    const struct {
        const char* name;
        std::string body;
        std::string error;  // empty: no error, the reply is `text`
        std::string text;
        std::vector<std::string> chunks;
    } cases[] = {
        {"error object", "data: {\"error\":{\"message\":\"The model `bvk-x` does not exist\",\"code\":404}}\n\n",
         prefix + "The model `bvk-x` does not exist", "", {}},
        {"error text after a delta", delta_line("Par") + "\ndata: {\"error\":\"backend overloaded\"}\n\ndata: [DONE]\n",
         prefix + "backend overloaded", "", {"Par"}},
        {"error object without a message", "data: {\"error\":{\"code\":503}}\n", prefix + "{\"code\": 503}", "", {}},
        {"error event with a JSON message", "event: error\ndata: {\"type\":\"error\",\"message\":\"Overloaded\"}\n\n",
         prefix + "Overloaded", "", {}},
        {"error event with plain text", "event:error\ndata: upstream crashed, token=abcdef123\n\n",
         prefix + "upstream crashed, token=***", "", {}},
        {"error event without data", "event: error\n\n", prefix + "(no message)", "", {}},
        {"error event last, without a line break", delta_line("a") + "event: error", prefix + "(no message)", "", {"a"}},
        {"only the end marker", "data: [DONE]\n", "The server closed the stream without an answer", "", {}},
        {"a role and then the end of the body", "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n",
         "The server closed the stream without an answer", "", {}},
        // Not errors: an empty answer the model did finish, a null error
        // member beside a delta, and other event names.
        {"empty answer with a finish reason", "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n"
         "data: [DONE]\n", "", "", {}},
        {"null error member", "data: {\"error\":null,\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n", "", "ok", {"ok"}},
        {"other event names", "event: ping\n\nevent: message\n" + delta_line("hi") + "\n", "", "hi", {"hi"}},
    };
    for (const auto& c : cases) {
        LocalServer server;
        server.http().Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
            stream_pieces(res, {{c.body}});
        });
        server.start();
        BrenvikClient client(settings_for(server));
        std::vector<std::string> chunks;
        if (c.error.empty()) {
            EXPECT_EQ(client.chat(hello(), collecting(chunks)), c.text) << c.name;
        } else {
            EXPECT_EQ(error_text([&] { client.chat(hello(), collecting(chunks)); }), c.error) << c.name;
        }
        EXPECT_EQ(chunks, c.chunks) << c.name;
    }
}

// The same report in a single JSON answer; the key it echoes stays hidden.
TEST(BrenvikClient, ErrorInASingleAnswerIsAnError) {
    LocalServer server;
    server.http().Post("/v1/chat/completions", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(R"({"error":{"message":"key )" + req.get_header_value("Authorization").substr(7) +
                            R"( has no access to bvk-x"}})",
                        "application/json");
    });
    server.start();
    ChatOptions options;
    options.stream = false;
    EXPECT_EQ(error_text([&] { BrenvikClient(settings_for(server, kKey)).chat(hello(), options); }),
              "Error from inference endpoint: key *** has no access to bvk-x");
}

TEST(BrenvikClient, LastLineWithoutLineBreakStillCounts) {
    LocalServer server;
    server.http().Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
        stream_pieces(res, {{delta_line("x")}, {"data: {\"choices\":[{\"delta\":{\"content\":\"y\"}}]}"}});
    });
    server.start();
    EXPECT_EQ(BrenvikClient(settings_for(server)).chat(hello()), "xy");
}

// The server holds back everything after the first delta until the test's
// on_chunk has seen it: a client that buffered would never get there. The
// remaining lines arrive split across writes (mid-line, and between CR and LF).
TEST(BrenvikClient, DeliversEachDeltaAsSoonAsItsLineIsComplete) {
    LocalServer server;
    Gate first_seen;
    std::atomic<bool> server_waited_ok{false};
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
    const std::string second = delta_line("two", "\r\n");
    server.http().Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
        stream_pieces(res, {{delta_line("one")},
                            {second.substr(0, 20), [&] { server_waited_ok = first_seen.wait(); }},
                            {second.substr(20, second.size() - 21), pause},
                            {"\n", pause},
                            {delta_line("three", "\r"), pause},
                            {"\ndata: [DONE]\n", pause}});
    });
    server.start();
    BrenvikClient client(settings_for(server));
    std::vector<std::string> chunks;
    ChatOptions options = collecting(chunks);
    options.on_chunk = [&](const std::string& delta) {
        chunks.push_back(delta);
        first_seen.open();
    };
    EXPECT_EQ(client.chat(hello(), options), "onetwothree");
    EXPECT_TRUE(server_waited_ok) << "first delta was not handed on before the rest of the stream";
    EXPECT_EQ(chunks, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(BrenvikClient, OnChunkThatThrowsDoesNotStopTheStream) {
    LocalServer server;
    server.http().Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
        stream_pieces(res, {{delta_line("a")}, {delta_line("b")}, {"data: [DONE]\n"}});
    });
    server.start();
    int calls = 0;
    ChatOptions options;
    options.on_chunk = [&](const std::string&) {
        ++calls;
        throw std::runtime_error("receiver broke");
    };
    EXPECT_EQ(BrenvikClient(settings_for(server)).chat(hello(), options), "ab");
    EXPECT_EQ(calls, 2);
}

TEST(BrenvikClient, HttpStatusErrors) {
    const std::string long_body(2000, 'x');
    const struct {
        int status;
        std::string body;
        std::string expected;
    } cases[] = {
        {401, "nope", "HTTP 401 from inference endpoint (check your API key / authorization): nope"},
        {403, "  spaced  ", "HTTP 403 from inference endpoint (check your API key / authorization): spaced"},
        {404, R"({"error":{"message":"model bvk-tiny not found"}})",
         "HTTP 404 from inference endpoint (check the endpoint URL and model name): model bvk-tiny not found"},
        {429, R"({"error":"slow down"})", "HTTP 429 from inference endpoint (rate limited; slow down or check quota): slow down"},
        {500, long_body, "HTTP 500 from inference endpoint: " + long_body.substr(0, 500) + kEllipsis},
        {502, R"({"error":{"message":""}})", R"(HTTP 502 from inference endpoint: {"error":{"message":""}})"},
    };
    for (const auto& c : cases) {
        LocalServer server;
        server.http().Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            res.set_content(c.body, "text/plain");
        });
        server.start();
        BrenvikClient client(settings_for(server));
        for (const bool stream : {false, true}) {
            ChatOptions options;
            options.stream = stream;
            EXPECT_EQ(error_text([&] { client.chat(hello(), options); }), c.expected)
                << c.status << (stream ? " streamed" : " single");
        }
    }
}

TEST(BrenvikClient, SingleResponseBodies) {
    const struct {
        const char* body;
        const char* expected;  // nullptr: the malformed-JSON error
    } cases[] = {
        {R"([{"choices":[]}])", ""},
        {R"({"choices":[{"message":{"content":null,"tool_calls":[]}}]})", ""},
        {"<html>oops</html>", nullptr},
    };
    for (const auto& c : cases) {
        LocalServer server;
        server.http().Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(c.body, "application/json");
        });
        server.start();
        BrenvikClient client(settings_for(server));
        ChatOptions options;
        options.stream = false;
        if (c.expected) {
            EXPECT_EQ(client.chat(hello(), options), c.expected);
        } else {
            EXPECT_EQ(error_text([&] { client.chat(hello(), options); }),
                      std::string("Malformed JSON from endpoint: ") + c.body);
        }
    }
}

TEST(BrenvikClient, ReadTimeoutMidStreamKeepsDeliveredDeltas) {
    LocalServer server;
    server.http().Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
        stream_pieces(res, {{delta_line("a")}, {delta_line("b")}, {"", [&] { server.release.wait(); }}});
    });
    server.start();
    auto settings = settings_for(server);
    settings->request_timeout = 0.5;
    std::vector<std::string> chunks;
    EXPECT_THAT(error_text([&] { BrenvikClient(settings).chat(hello(), collecting(chunks)); }),
                StartsWith("Request timed out after 0.5s: "));
    EXPECT_EQ(chunks, (std::vector<std::string>{"a", "b"}));
}

TEST(BrenvikClient, DroppedConnectionIsAnHttpError) {
    LocalServer server;
    server.http().Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
        stream_pieces(res, {{delta_line("a")}}, /*drop=*/true);
    });
    server.start();
    std::vector<std::string> chunks;
    EXPECT_THAT(error_text([&] { BrenvikClient(settings_for(server)).chat(hello(), collecting(chunks)); }),
                StartsWith("HTTP error contacting inference endpoint: "));
    EXPECT_EQ(chunks, std::vector<std::string>{"a"});
}

TEST(BrenvikClient, RefusedConnectionNamesTheRedactedUrl) {
    const int port = inference_test::refused_port();
    auto settings = std::make_shared<Settings>();
    settings->api_key = kKey;
    settings->endpoint = "http://user:" + std::string(kKey) + "@127.0.0.1:" + std::to_string(port) + "/v1/";
    const std::string text = error_text([&] { BrenvikClient(settings).chat(hello()); });
    EXPECT_THAT(text, StartsWith("Could not connect to http://127.0.0.1:" + std::to_string(port) +
                                 "/v1/chat/completions: "));
    EXPECT_THAT(text, Not(HasSubstr(kKey)));
    EXPECT_THAT(text, Not(HasSubstr("user")));
}

// Where an exchange failed travels as the error's kind, so that nobody reads
// it back out of the wording; only a server that never answered counts as none.
TEST(BrenvikClient, EachFailureSaysWhereItFailed) {
    const auto kind_of = [](const std::function<void()>& call) -> std::optional<ClientErrorKind> {
        try {
            call();
        } catch (const BrenvikClientError& e) {
            return e.error_kind();
        }
        return std::nullopt;
    };
    auto refused = std::make_shared<Settings>();
    refused->endpoint = "http://127.0.0.1:" + std::to_string(inference_test::refused_port()) + "/v1";
    EXPECT_EQ(kind_of([&] { BrenvikClient(refused).chat(hello()); }), ClientErrorKind::CONNECT);

    const struct {
        const char* name;
        std::function<void(LocalServer&, httplib::Response&)> answer;
        bool stream;
        ClientErrorKind kind;
    } cases[] = {
        {"silent until the read time-out",
         [](LocalServer& server, httplib::Response& res) {
             stream_pieces(res, {{delta_line("a")}, {"", [&] { server.release.wait(); }}});
         },
         true, ClientErrorKind::TIMEOUT},
        {"dropped part-way",
         [](LocalServer&, httplib::Response& res) { stream_pieces(res, {{delta_line("a")}}, /*drop=*/true); }, true,
         ClientErrorKind::TRANSPORT},
        {"error status",
         [](LocalServer&, httplib::Response& res) {
             res.status = 503;
             res.set_content("busy", "text/plain");
         },
         true, ClientErrorKind::HTTP_STATUS},
        {"not JSON", [](LocalServer&, httplib::Response& res) { res.set_content("<html/>", "application/json"); },
         false, ClientErrorKind::PROTOCOL},
        {"error inside an answer",
         [](LocalServer&, httplib::Response& res) { stream_pieces(res, {{"data: {\"error\":\"overloaded\"}\n"}}); },
         true, ClientErrorKind::REPORTED},
    };
    for (const auto& c : cases) {
        LocalServer server;
        server.http().Post("/v1/chat/completions",
                           [&](const httplib::Request&, httplib::Response& res) { c.answer(server, res); });
        server.start();
        auto settings = settings_for(server);
        settings->request_timeout = 0.5;
        ChatOptions options;
        options.stream = c.stream;
        const std::optional<ClientErrorKind> kind = kind_of([&] { BrenvikClient(settings).chat(hello(), options); });
        EXPECT_EQ(kind, c.kind) << c.name;
        EXPECT_EQ(kind && no_server_answered(*kind), c.kind == ClientErrorKind::TIMEOUT) << c.name;
    }
    EXPECT_TRUE(no_server_answered(ClientErrorKind::CONNECT));
    for (const ClientErrorKind kind : {ClientErrorKind::CONNECT, ClientErrorKind::TIMEOUT, ClientErrorKind::TRANSPORT,
                                       ClientErrorKind::HTTP_STATUS, ClientErrorKind::PROTOCOL,
                                       ClientErrorKind::REPORTED}) {
        EXPECT_EQ(client_error_kind(value(kind)), kind) << "stored and read back";
    }
    EXPECT_EQ(client_error_kind("Could not connect"), std::nullopt);
}

TEST(BrenvikClient, CancelReturnsTheTextSoFarWithoutError) {
    LocalServer server;
    server.http().Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
        stream_pieces(res, {{delta_line("first")}, {"", [&] { server.release.wait(); }}, {delta_line("late")}});
    });
    server.start();
    auto settings = settings_for(server);
    settings->request_timeout = 60.0;
    BrenvikClient client(settings);

    ChatOptions before;
    before.cancel = [] { return true; };
    EXPECT_EQ(client.chat(hello(), before), "");

    // The server goes silent after one delta; Stop must not wait for the time-out.
    std::atomic<bool> stop{false};
    std::thread stopper;
    std::vector<std::string> chunks;
    ChatOptions during = collecting(chunks);
    during.on_chunk = [&](const std::string& delta) {
        chunks.push_back(delta);
        stopper = std::thread([&stop] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            stop = true;
        });
    };
    during.cancel = [&] { return stop.load(); };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client.chat(hello(), during), "first");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    stopper.join();

    ChatOptions throwing;
    throwing.cancel = []() -> bool { throw std::runtime_error("broken check"); };
    settings->request_timeout = 0.5;  // a throwing check counts as "go on": the stall times out
    EXPECT_THAT(error_text([&] { client.chat(hello(), throwing); }), StartsWith("Request timed out after 0.5s"));
}

// A server that accepted the request and went quiet: Stop must end every
// kind of request at once, not at its time-out, and close its connection.
TEST(BrenvikClient, CancelEndsEveryKindOfRequestToASilentServer) {
    testing::SilentServer server;
    auto settings = std::make_shared<Settings>();
    settings->endpoint = server.endpoint();
    settings->request_timeout = 60.0;
    const BrenvikClient client(settings);
    const struct {
        const char* what;
        std::function<std::string(const std::function<bool()>&)> request;
    } cases[] = {
        {"streamed chat",
         [&](const std::function<bool()>& cancel) {
             ChatOptions options;
             options.cancel = cancel;
             return client.chat(hello(), options);
         }},
        {"single-answer chat",
         [&](const std::function<bool()>& cancel) {
             ChatOptions options;
             options.stream = false;
             options.cancel = cancel;
             return client.chat(hello(), options);
         }},
        {"server facts",
         [&](const std::function<bool()>& cancel) {
             return client.fetch_json(server.endpoint() + "/models", std::nullopt, 60.0, cancel) ? "answer" : "";
         }},
    };
    int seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto done = std::async(std::launch::async, [&c, stop] { return c.request([stop] { return stop->load(); }); });
        ASSERT_TRUE(server.wait_for_accepted(++seen));
        *stop = true;
        ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "still waiting for the server";
        EXPECT_EQ(done.get(), "");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (server.open() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        EXPECT_EQ(server.open(), 0) << "the connection is closed";
    }
}

TEST(BrenvikClient, ApiKeyEchoedByTheServerNeverShows) {
    LocalServer server;
    server.http().Post("/v1/chat/completions", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 401;
        res.set_content(R"({"error":{"message":"key )" + req.get_header_value("Authorization").substr(7) +
                            R"( is revoked"}})",
                        "application/json");
    });
    server.http().Get("/v1/models", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 500;
        res.set_content("bad " + req.get_header_value("Authorization"), "text/plain");
    });
    server.start();
    BrenvikClient client(settings_for(server, kKey));
    for (const bool stream : {false, true}) {
        ChatOptions options;
        options.stream = stream;
        const std::string text = error_text([&] { client.chat(hello(), options); });
        EXPECT_EQ(text, "HTTP 401 from inference endpoint (check your API key / authorization): key *** is revoked");
    }
    const auto [ok, message] = client.test_connection();
    EXPECT_FALSE(ok);
    EXPECT_THAT(message, StartsWith("HTTP 500 from inference endpoint: "));
    EXPECT_THAT(message, Not(HasSubstr(kKey)));
}

// A server that escapes the key in its error body (\/ or \u0073...) must not
// get it through: texts are redacted after they are decoded.
TEST(BrenvikClient, KeyWrittenWithJsonEscapesNeverShows) {
    const std::string key = "sk-a/b9+c8-0123456789";
    const struct {
        const char* name;
        std::string body;
        std::string expected_tail;
    } cases[] = {
        {"unicode escapes in the message", R"({"error":{"message":"key \u0073k-a\/b9+c8-0123456789 is revoked"}})",
         "key *** is revoked"},
        {"solidus escape in an error string", R"({"error":"bad sk-a\/b9+c8-0123456789"})", "bad ***"},
        {"escapes outside the message", R"({"detail":"key \u0073k-a\/b9+c8-0123456789"})", R"({"detail": "key ***"})"},
    };
    for (const auto& c : cases) {
        LocalServer server;
        server.http().Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
            res.status = 401;
            res.set_content(c.body, "application/json");
        });
        server.start();
        BrenvikClient client(settings_for(server, key));
        for (const bool stream : {false, true}) {
            ChatOptions options;
            options.stream = stream;
            EXPECT_EQ(error_text([&] { client.chat(hello(), options); }),
                      "HTTP 401 from inference endpoint (check your API key / authorization): " + c.expected_tail)
                << c.name << (stream ? " streamed" : " single");
        }
    }
}

TEST(BrenvikClient, UrlsShowNeitherUserInfoNorQuery) {
    auto settings = std::make_shared<Settings>();
    settings->api_key = kKey;
    EXPECT_EQ(detail::_redact(*settings, "see https://bob:hunter2@h.example:8443/v1/models?sig=abc&x=1#top and "
                                        "http://h2/x, ftp://anon@files/pub"),
              "see https://h.example:8443/v1/models and http://h2/x, ftp://files/pub");

    const int port = inference_test::refused_port();
    settings->endpoint = "http://bob:hunter2@127.0.0.1:" + std::to_string(port) + "/v1";
    const auto [ok, message] = BrenvikClient(settings).test_connection();
    EXPECT_FALSE(ok);
    EXPECT_THAT(message, StartsWith("Cannot connect to http://127.0.0.1:" + std::to_string(port) + "/v1: "));
    EXPECT_THAT(message, Not(HasSubstr("hunter2")));
}

// What actually reaches the log: the client's debug lines, captured from its
// named logger, show neither the key a server echoes nor the URL's password.
TEST(BrenvikClient, DebugLogLinesAreRedacted) {
    LocalServer server;
    server.http().Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
        stream_pieces(res, {{delta_line("ok")}, {"data: [DONE]\n"}});
    });
    server.http().Get("/v1/models", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 500;
        res.set_content("bad " + req.get_header_value("Authorization"), "text/plain");
    });
    server.start();
    auto settings = settings_for(server, kKey);
    settings->endpoint.insert(settings->endpoint.find("//") + 2, "bob:hunter2@");

    std::ostringstream captured;
    const auto log = logger("brenvik_studio.services.brenvik_client");
    const auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
    const auto level = log->level();
    log->sinks().push_back(sink);
    log->set_level(spdlog::level::debug);
    BrenvikClient client(settings);
    client.chat(hello(), ChatOptions{});
    client.list_models();
    log->sinks().pop_back();
    log->set_level(level);

    const std::string text = captured.str();
    EXPECT_THAT(text, HasSubstr("chat -> http://127.0.0.1:"));
    EXPECT_THAT(text, HasSubstr("list_models HTTP 500: bad Bearer ***"));
    EXPECT_THAT(text, Not(HasSubstr(kKey)));
    EXPECT_THAT(text, Not(HasSubstr("hunter2")));
}

// Answers that carry no stream are errors that quote the status and the
// start of the body, never an empty reply.
TEST(BrenvikClient, AnswersThatAreNoStreamFail) {
    const struct {
        const char* name;
        int status;
        const char* content_type;
        std::string body;
        std::string streamed;  // error text in streaming mode
        std::string single;    // in single mode; empty: not an error there
    } cases[] = {
        {"html page", 200, "text/html; charset=utf-8", "<html><body>Sign in, token=abcdef123</body></html>",
         "Unexpected response from inference endpoint (HTTP 200, content type text/html; charset=utf-8): "
         "<html><body>Sign in, token=***</body></html>",
         "Malformed JSON from endpoint: <html><body>Sign in, token=***</body></html>"},
        {"whole JSON answer", 200, "application/json", R"({"choices":[{"message":{"content":"hi"}}]})",
         R"(Unexpected response from inference endpoint (HTTP 200, content type application/json): {"choices":[{"message":{"content":"hi"}}]})",
         ""},
        {"event stream without data lines", 200, "text/event-stream", ": hello\nevent: x\n",
         "No data in the streamed response from inference endpoint (HTTP 200): : hello\nevent: x", ""},
        {"redirect", 307, "text/plain", "moved",
         "HTTP 307 from inference endpoint (redirects are not followed; check the endpoint URL): moved",
         "HTTP 307 from inference endpoint (redirects are not followed; check the endpoint URL): moved"},
    };
    for (const auto& c : cases) {
        LocalServer server;
        server.http().Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            if (c.status == 307) res.set_header("Location", "http://elsewhere.example/v1/chat/completions");
            res.set_content(c.body, c.content_type);
        });
        server.http().Get("/v1/models", [&](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            res.set_content(c.body, c.content_type);
        });
        server.start();
        BrenvikClient client(settings_for(server));
        EXPECT_EQ(error_text([&] { client.chat(hello()); }), c.streamed) << c.name;
        ChatOptions single;
        single.stream = false;
        if (!c.single.empty()) {
            EXPECT_EQ(error_text([&] { client.chat(hello(), single); }), c.single) << c.name;
        }
        if (c.status == 307) {
            EXPECT_EQ(client.test_connection(), std::make_pair(false, c.single)) << c.name;
            EXPECT_TRUE(client.list_models().empty());
        }
    }
}

// Sizes are the client's to bound, not the server's: a line, an error body
// and a reply that never end all stop with a clear error.
TEST(BrenvikClient, ServerThatNeverStopsIsCutOff) {
    const struct {
        const char* name;
        int status;
        const char* content_type;
        std::string unit;
        bool stream;
        std::string expected_start;
    } cases[] = {
        {"line without end", 200, "text/event-stream", "data: xxxxxxxx", true,
         "A line of the streamed response from the inference endpoint is longer than 8 MB"},
        {"stream without end", 200, "text/event-stream", ": keep-alive\n", true,
         "Reply from inference endpoint is larger than 64 MB"},
        {"single reply without end", 200, "application/json", "[1, 2, 3, ", false,
         "Reply from inference endpoint is larger than 64 MB"},
        {"error body without end, streamed", 500, "text/plain", "oops ", true, "HTTP 500 from inference endpoint: oops"},
        {"error body without end, single", 500, "text/plain", "oops ", false, "HTTP 500 from inference endpoint: oops"},
    };
    for (const auto& c : cases) {
        LocalServer server;
        server.http().Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            inference_test::stream_endless(res, c.content_type, c.unit);
        });
        server.start();
        ChatOptions options;
        options.stream = c.stream;
        EXPECT_THAT(error_text([&] { BrenvikClient(settings_for(server)).chat(hello(), options); }),
                    StartsWith(c.expected_start))
            << c.name;
    }
}

TEST(BrenvikClient, AchatKeepsTheContract) {
    LocalServer server;
    server.http().Post("/v1/chat/completions", [](const httplib::Request& req, httplib::Response& res) {
        if (req.body.find("\"fail\"") != std::string::npos) {
            res.status = 404;
            return;
        }
        stream_pieces(res, {{delta_line("as")}, {delta_line("ync")}, {"data: [DONE]\n"}});
    });
    server.start();
    BrenvikClient client(settings_for(server));
    std::vector<std::string> chunks;
    EXPECT_EQ(client.achat(hello(), collecting(chunks)).get(), "async");
    EXPECT_EQ(chunks, (std::vector<std::string>{"as", "ync"}));
    auto failing = client.achat({Json{{"role", "user"}, {"content", "fail"}}});
    EXPECT_THAT(error_text([&] { failing.get(); }), StartsWith("HTTP 404 from inference endpoint"));
}

// "name(arguments)|..." of the native calls of a reply, with their ids.
std::string calls_text(const ChatReply& reply) {
    std::string out;
    for (const NativeToolCall& call : reply.tool_calls) {
        if (!out.empty()) out += "|";
        out += call.id + ":" + call.name + call.arguments;
    }
    return out;
}

// The streaming shapes servers use for native tool calls, as they send them.
TEST(BrenvikClient, StreamedToolCallsAreAssembledWhateverTheServersShape) {
    const auto data = [](const std::string& delta) { return "data: {\"choices\":[{\"delta\":" + delta + "}]}\n\n"; };
    const struct {
        const char* name;
        std::vector<std::string> deltas;
        const char* calls;
        const char* text;
    } cases[] = {
        {"name first, arguments in fragments, two calls in parallel by index",
         {R"({"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"read_file","arguments":""}}]})",
          R"({"tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"list_files","arguments":""}}]})",
          R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"pa"}}]})",
          R"({"tool_calls":[{"index":1,"function":{"arguments":"{}"}}]})",
          R"({"tool_calls":[{"index":0,"function":{"arguments":"th\": \"a.txt\"}"}}]})"},
         R"(call_a:read_file{"path": "a.txt"}|call_b:list_files{})", ""},
        {"id in the first delta, then fragments",
         {R"({"tool_calls":[{"id":"chatcmpl-tool-1","type":"function","index":0,"function":{"name":"git_status"}}]})",
          R"({"tool_calls":[{"index":0,"function":{"arguments":"{"}}]})",
          R"({"tool_calls":[{"index":0,"function":{"arguments":"}"}}]})"},
         "chatcmpl-tool-1:git_status{}", ""},
        {"the whole call in one delta, text beside it",
         {R"({"content":"Looking."})",
          R"({"tool_calls":[{"index":0,"id":"x1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"b\"}"}}]})"},
         R"(x1:read_file{"path":"b"})", "Looking."},
        {"a whole call per chunk, each as index 0",
         {R"({"tool_calls":[{"id":"call_1","index":0,"type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a\"}"}}]})",
          R"({"tool_calls":[{"id":"call_2","index":0,"type":"function","function":{"name":"read_file","arguments":"{\"path\":\"b\"}"}}]})"},
         R"(call_1:read_file{"path":"a"}|call_2:read_file{"path":"b"})", ""},
        {"no index, arguments as an object",
         {R"({"tool_calls":[{"function":{"name":"read_file","arguments":{"path":"a"}}}]})",
          R"({"tool_calls":[{"function":{"name":"git_status","arguments":{}}}]})"},
         R"(:read_file{"path":"a"}|:git_status{})", ""},
        {"no index, id first, then fragments",
         {R"({"tool_calls":[{"id":"t1","function":{"name":"read_file","arguments":"{\"path\":"}}]})",
          R"({"tool_calls":[{"function":{"arguments":"\"a\"}"}}]})"},
         R"(t1:read_file{"path":"a"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalServer server;
        std::vector<Piece> pieces;
        for (const std::string& d : c.deltas) pieces.emplace_back(data(d));
        pieces.emplace_back(data(R"({},"finish_reason":"tool_calls")"));
        pieces.emplace_back("data: [DONE]\n\n");
        server.http().Post("/v1/chat/completions", [&pieces](const httplib::Request&, httplib::Response& res) {
            stream_pieces(res, pieces);
        });
        server.start();
        std::vector<std::string> chunks;
        const ChatReply reply = BrenvikClient(settings_for(server)).chat_reply(hello(), collecting(chunks));
        EXPECT_EQ(calls_text(reply), c.calls);
        EXPECT_EQ(reply.text, c.text);
        EXPECT_EQ(chunks.empty(), std::string(c.text).empty()) << "calls never stream as text";
    }
}

TEST(BrenvikClient, AWholeReplysToolCallsAndReasoningAreRead) {
    LocalServer server;
    server.http().Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"choices":[{"message":{"role":"assistant","content":null,"reasoning_content":"hm",)"
                        R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a\"}"}},)"
                        R"({"id":"c2","type":"function","function":{"name":"git_diff","arguments":{"staged":true}}},)"
                        R"({"id":"c3","type":"function","function":{"arguments":"{}"}}]}}]})",
                        "application/json");
    });
    server.start();
    ChatOptions options;
    options.stream = false;
    const ChatReply reply = BrenvikClient(settings_for(server)).chat_reply(hello(), options);
    EXPECT_EQ(calls_text(reply), R"(c1:read_file{"path":"a"}|c2:git_diff{"staged":true})") << "a call without a name is none";
    EXPECT_EQ(reply.text, "");
    EXPECT_EQ(reply.reasoning, "hm");
}

// Reasoning comes in its own member or as a <think> block opening the
// content; either way it is not the answer and is handed on apart.
TEST(BrenvikClient, ReasoningIsKeptApartFromTheAnswer) {
    const struct {
        const char* name;
        std::vector<std::string> pieces;  // stream data lines
        const char* text;
        const char* reasoning;
    } cases[] = {
        {"reasoning_content deltas",
         {R"({"choices":[{"delta":{"reasoning_content":"Let me "}}]})",
          R"({"choices":[{"delta":{"reasoning_content":"see."}}]})", R"({"choices":[{"delta":{"content":"Done."}}]})"},
         "Done.", "Let me see."},
        {"reasoning deltas", {R"({"choices":[{"delta":{"reasoning":"r"}}]})", R"({"choices":[{"delta":{"content":"a"}}]})"}, "a", "r"},
        {"a think block cut across pieces",
         {R"({"choices":[{"delta":{"content":"\n<thi"}}]})", R"({"choices":[{"delta":{"content":"nk>plan it</th"}}]})",
          R"({"choices":[{"delta":{"content":"ink>\n\n"}}]})", R"({"choices":[{"delta":{"content":"The answer."}}]})"},
         "The answer.", "plan it"},
        {"a think block never closed", {R"({"choices":[{"delta":{"content":"<think>still going"}}]})"}, "", "still going"},
        {"a think tag later in the text is text", {R"({"choices":[{"delta":{"content":"Use <think> tags."}}]})"}, "Use <think> tags.", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalServer server;
        std::vector<Piece> pieces;
        for (const std::string& p : c.pieces) pieces.emplace_back("data: " + p + "\n\n");
        pieces.emplace_back("data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n");
        server.http().Post("/v1/chat/completions", [&pieces](const httplib::Request&, httplib::Response& res) {
            stream_pieces(res, pieces);
        });
        server.start();
        std::vector<std::string> chunks;
        std::string thought;
        ChatOptions options = collecting(chunks);
        options.on_reasoning = [&thought](const std::string& piece) { thought += piece; };
        const ChatReply reply = BrenvikClient(settings_for(server)).chat_reply(hello(), options);
        EXPECT_EQ(reply.text, c.text);
        EXPECT_EQ(reply.reasoning, c.reasoning);
        EXPECT_EQ(thought, c.reasoning);
        std::string streamed;
        for (const std::string& chunk : chunks) streamed += chunk;
        EXPECT_EQ(streamed, c.text);
    }
    EXPECT_EQ(detail::split_thinking("<think>a</think>\nb"), (std::pair<std::string, std::string>{"b", "a"}));
}

TEST(BrenvikClient, AnErrorStatusTellsItsStatus) {
    LocalServer server;
    server.http().Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
        res.status = 400;
        res.set_content(R"({"error":{"message":"m does not support tools"}})", "application/json");
    });
    server.start();
    for (const bool stream : {true, false}) {
        ChatOptions options;
        options.stream = stream;
        try {
            BrenvikClient(settings_for(server)).chat(hello(), options);
            ADD_FAILURE() << "no error";
        } catch (const BrenvikClientError& e) {
            EXPECT_EQ(e.error_kind(), ClientErrorKind::HTTP_STATUS);
            EXPECT_EQ(e.http_status(), 400);
        }
    }
}

TEST(BrenvikClient, ModelIdParsing) {
    const struct {
        const char* body;
        std::vector<std::string> expected;
    } cases[] = {
        {R"({"data":[{"id":"a"},{"id":"b"},{"id":"a"}]})", {"a", "b"}},
        {R"({"models":[{"name":"llama3"},{"model":"m"},{"id":"","name":"","model":""},7]})", {"llama3", "m"}},
        {R"(["x","y",""])", {"x", "y", ""}},
        {R"({"data":{"id":"no list"},"models":[{"id":"fallback"}]})", {"fallback"}},
        {R"({"data":[{"id":5}]})", {"5"}},
        {R"("text")", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::_parse_model_ids(Json::parse(c.body)), c.expected) << c.body;
}

TEST(BrenvikClient, ConnectionTestAndModelListing) {
    const std::string six = R"({"data":[{"id":"a"},{"id":"b"},{"id":"c"},{"id":"d"},{"id":"e"},{"id":"f"}]})";
    const struct {
        const char* name;
        std::string model;  // the configured model
        int models_status;
        std::string models_body;
        bool ok;
        std::string message;
        std::vector<std::string> listed;
        bool served;
    } cases[] = {
        {"six models", "c", 200, six, true, "Connected. Models: a, b, c, d, e" + kEllipsis,
         {"a", "b", "c", "d", "e", "f"}, true},
        {"the model is not served", "bvk-small", 200, R"({"data":[{"id":"mock-coder"}]})", true,
         "Connected, but this server does not serve bvk-small. It serves: mock-coder", {"mock-coder"}, false},
        {"nor among many", "z", 200, six, true,
         "Connected, but this server does not serve z. It serves: a, b, c, d, e" + kEllipsis,
         {"a", "b", "c", "d", "e", "f"}, false},
        {"an untagged name is its latest tag", "llama3.1", 200, R"({"models":[{"name":"llama3.1:latest"}]})", true,
         "Connected. Models: llama3.1:latest", {"llama3.1:latest"}, true},
        {"the latest tag is the untagged name", "llama3.1:latest", 200, R"({"models":[{"name":"llama3.1"}]})", true,
         "Connected. Models: llama3.1", {"llama3.1"}, true},
        {"another tag is another model", "llama3.1:8b", 200, R"({"models":[{"name":"llama3.1:latest"}]})", true,
         "Connected, but this server does not serve llama3.1:8b. It serves: llama3.1:latest", {"llama3.1:latest"},
         false},
        {"no models", "bvk-small", 200, R"({"data":[]})", true, "Connected (no models listed).", {}, true},
        {"not json", "bvk-small", 200, "hello", true, "Connected (no models listed).", {}, true},
        {"unauthorised", "bvk-small", 401, "", false, "Authentication failed (check your API key).", {}, true},
        {"no model route", "bvk-small", 404, "", true, "Connected (chat endpoint responded).", {}, true},
        {"server error", "bvk-small", 503, R"({"error":"down"})", false, "HTTP 503 from inference endpoint: down", {},
         true},
    };
    for (const auto& c : cases) {
        LocalServer server;
        std::string ping_body;
        server.http().Get("/v1/models", [&](const httplib::Request&, httplib::Response& res) {
            res.status = c.models_status;
            res.set_content(c.models_body, "application/json");
        });
        server.http().Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
            ping_body = req.body;
            res.set_content(R"({"choices":[{"message":{"content":"whatever"}}]})", "application/json");
        });
        server.start();
        auto settings = settings_for(server);
        settings->model = c.model;
        BrenvikClient client(settings);
        EXPECT_EQ(client.test_connection(), std::make_pair(c.ok, c.message)) << c.name;
        const ConnectionCheck check = client.check_connection();
        EXPECT_EQ(check.models, c.listed) << c.name;
        EXPECT_EQ(check.model_served, c.served) << c.name;
        EXPECT_EQ(client.list_models(), c.listed) << c.name;
        if (c.models_status == 404) {
            EXPECT_EQ(Json::parse(ping_body).dump(),
                      R"({"model":"bvk-small","messages":[{"role":"user","content":"ping"}],)"
                      R"("stream":false,"temperature":0.3,"max_tokens":1})");
        }
    }

    const int port = inference_test::refused_port();
    auto settings = std::make_shared<Settings>();
    settings->endpoint = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    BrenvikClient client(settings);
    const auto [ok, message] = client.test_connection();
    EXPECT_FALSE(ok);
    EXPECT_THAT(message, StartsWith("Cannot connect to " + settings->endpoint + ": "));
    EXPECT_TRUE(client.list_models().empty());
}

}  // namespace
}  // namespace brenvik
