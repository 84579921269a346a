// The planner: when to plan, the model call for a plan, and every way a plan
// reply is read.

#include "agent/planner.h"
#include "agent/prompts.h"
#include "core/settings.h"
#include "inference/brenvik_client.h"
#include "inference/local_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace brenvik {
namespace {

using inference_test::LocalServer;

// Tests the planner from the decision to plan, through the request sent to the model, to the
// reading of its reply. The parsing tests feed reply texts straight to parse_plan, with this fence
// used to build the blocks in them. The make_plan tests put a BrenvikClient in front of a local
// HTTP server that records the request bodies, or in front of a port that refuses the connection.
// In both groups the steps are compared through titles(), which joins index and title.
const std::string F = "```";

TEST(Planner, NeedsPlan) {
    // One below the limit: 159 characters need no plan, and the row that adds a "y" to make 160
    // does. The letters form no word that could ask for a plan by itself.
    const std::string filler(159, 'x');
    std::string accents;
    // Counted in bytes this would pass 160 and ask for a plan; the expected false holds only if
    // characters are counted.
    for (int i = 0; i < 100; ++i) accents += "\xC3\xA9";  // 100 characters, 200 bytes
    struct Row {
        std::string request;
        bool expected;
    };
    // Short requests are judged by their wording, whatever the case: "REFACTOR" and "Modules"
    // match, while fixing a typo does not.
    const std::vector<Row> rows = {
        {"", false},
        {filler, false},
        {filler + "y", true},
        {accents, false},
        {"Could you please REFACTOR the parser?", true},
        {"rebuild the cache", true},
        {"fix a typo in the readme", false},
        {"add all the headers", true},
        {"\xe6\x95\xb4\xe7\x90\x86\xe4\xb8\x80\xe4\xb8\x8b", true},
        {"import the Modules", true},
        {"what does this do?", false},
    };
    for (const Row& row : rows) EXPECT_EQ(Planner::needs_plan(row.request), row.expected) << row.request;
}

// With the index in the text, a gap left by a skipped step shows up: "0:a" followed by "2:b".
std::vector<std::string> titles(const PlanResult& plan) {
    std::vector<std::string> out;
    for (const PlanStep& step : plan.steps) out.push_back(std::to_string(step.index) + ":" + step.title);
    return out;
}

TEST(Planner, ParsePlan) {
    // Longer than the 60 characters a title taken from the detail may have, so the cut is visible.
    const std::string detail100(100, 'd');
    struct Row {
        const char* label;
        std::string reply;
        std::vector<std::string> steps;  // "index:title"
        std::vector<std::string> files;
        std::string summary;
    };
    // In JSON plans a step's index is its position in the array, so the number 7 at position 1
    // leaves the next step at 2. In lists only accepted items count: "3.no blank" and the lone
    // dashes take no index. A trailing comma makes a block invalid JSON, and reading goes on to
    // the next one. Among the files, the number 3 becomes "3", while null and blank names are
    // dropped.
    const std::vector<Row> rows = {
        {"plan block after prose",
         "Here is my plan.\n" + F + "plan\n{\"summary\": \" Add login \", \"steps\": [{\"title\": \"a\", \"detail\": \"x\"}, "
                                  "{\"title\": \"b\"}, {\"title\": \" c \"}], \"files_to_change\": [\"a.py\", \"b.py\"]}\n" + F,
         {"0:a", "1:b", "2:c"}, {"a.py", "b.py"}, "Add login"},
        {"non-object steps are skipped but counted",
         F + "plan\n{\"steps\": [{\"title\": \"a\"}, 7, {\"title\": \"b\"}, \"  text step \"]}\n" + F,
         {"0:a", "2:b", "3:text step"}, {}, ""},
        {"detail only gives the title", F + "plan\n{\"steps\": [{\"detail\": \"" + detail100 + "\"}]}\n" + F,
         {"0:" + std::string(60, 'd')}, {}, ""},
        {"broken plan block, then json block",
         F + "plan\n{\"steps\": [\"a\",]}\n" + F + "\n" + F + "json\n{\"steps\": [\"from json\"]}\n" + F,
         {"0:from json"}, {}, ""},
        {"untagged block", F + "\n{\"steps\": [\"plain fence\"]}\n" + F, {"0:plain fence"}, {}, ""},
        {"bare object in prose", "I would {\"summary\": \"s\", \"steps\": [\"one\"]} do this", {"0:one"}, {}, "s"},
        {"numbered list", "1. first\n2) second\n   - nested item\n* star\n3.no blank\n-\n- ", {"0:first", "1:second", "2:nested item", "3:star"},
         {}, ""},
        {"json array of texts falls back to the list", F + "json\n[\"a\", \"b\"]\n" + F + "\n1. real step", {"0:real step"},
         {}, ""},
        {"blank files dropped, others untrimmed", "{\"files_to_change\": [\"\", \"  \", \" a.py \", 3, null]}", {},
         {" a.py ", "3"}, ""},
        {"steps of the wrong kind", "{\"steps\": \"do it\", \"files_to_change\": {\"a\": 1}}", {}, {}, ""},
    };
    for (const Row& row : rows) {
        const PlanResult plan = Planner::parse_plan(row.reply);
        EXPECT_EQ(titles(plan), row.steps) << row.label;
        EXPECT_EQ(plan.files_to_change, row.files) << row.label;
        EXPECT_EQ(plan.summary, row.summary) << row.label;
        // raw keeps the reply unchanged, including when no step could be read from it.
        EXPECT_EQ(plan.raw, row.reply) << row.label;
    }
    const PlanResult empty = Planner::parse_plan("");
    EXPECT_TRUE(empty.is_empty());
    EXPECT_EQ(empty.raw, "");
}

TEST(Planner, StepsAsDicts) {
    const PlanResult plan = Planner::parse_plan("{\"steps\": [{\"title\": \"t\", \"detail\": \"d\"}]}");
    // The reply sends neither index nor done; they come from the position and from a new step
    // being open.
    EXPECT_EQ(plan.steps_as_dicts(),
              Json::parse(R"([{"index": 0, "title": "t", "detail": "d", "done": false}])"));
}

TEST(Planner, MakePlanAsksTheModelOnce) {
    LocalServer server;
    std::vector<Json> bodies;
    // The handler runs on a server thread, but make_plan waits for the response, so the body is
    // stored before the test reads it.
    server.http().Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
        bodies.push_back(Json::parse(req.body));
        // In the raw string \n is a JSON escape. Parsing turns it into a line feed, which makes
        // the content a list of two items.
        res.set_content(R"({"choices": [{"message": {"role": "assistant", "content": "1. Read main.py\n2. Edit it"}}]})",
                        "application/json");
    });
    server.start();
    auto settings = std::make_shared<Settings>();
    settings->endpoint = server.endpoint();
    Planner planner(std::make_shared<BrenvikClient>(settings));

    const PlanResult plan = planner.make_plan("persona", "  ctx  ", "do it", std::string("m1"), 0.5);
    EXPECT_EQ(titles(plan), (std::vector<std::string>{"0:Read main.py", "1:Edit it"}));
    ASSERT_EQ(bodies.size(), 1u);
    const Json& body = bodies[0];
    EXPECT_EQ(body["model"], "m1");
    EXPECT_EQ(body["temperature"], 0.5);
    // Passes when the field is absent as well as when it is false.
    EXPECT_FALSE(body.value("stream", false));
    const Json& messages = body["messages"];
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], (Json{{"role", "system"}, {"content", "persona"}}));
    EXPECT_EQ(messages[1], (Json{{"role", "system"}, {"content", build_context_message("ctx")}}));
    EXPECT_EQ(messages[2], (Json{{"role", "user"}, {"content", "Request:\ndo it\n\n" + build_plan_prompt()}}));

    planner.make_plan("persona", " \n ", "again");  // a blank context sends no context message
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[1]["messages"].size(), 2u);
}

TEST(Planner, MakePlanNeverThrows) {
    auto settings = std::make_shared<Settings>();
    settings->endpoint = "http://127.0.0.1:" + std::to_string(inference_test::refused_port()) + "/v1";
    // A failed call gives an empty plan, with the reason in raw between the prefix and the closing
    // bracket.
    const PlanResult failed = Planner(std::make_shared<BrenvikClient>(settings)).make_plan("p", "", "r");
    EXPECT_TRUE(failed.is_empty());
    EXPECT_EQ(failed.raw.rfind("(planning failed: ", 0), 0u) << failed.raw;
    EXPECT_EQ(failed.raw.back(), ')');

    // Without a client there is no call to fail, so raw stays empty and differs from the failure
    // above.
    const PlanResult none = Planner().make_plan("p", "c", "r");
    EXPECT_TRUE(none.is_empty());
    EXPECT_EQ(none.raw, "");
}

}  // namespace
}  // namespace brenvik
