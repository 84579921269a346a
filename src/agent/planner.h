#pragma once
// Asks the model for a short plan before a large or multi-file request and
// reads the reply tolerantly: a fenced plan block, a json or untagged block,
// a bare JSON object, or failing all of those a numbered or bulleted list.
// The plan is shown to the user only; a failed or empty plan never stops a turn.

#include "core/json.h"
#include "core/records.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

class BrenvikClient;

struct PlanResult {
    std::string summary;
    std::vector<PlanStep> steps;
    std::vector<std::string> files_to_change;
    std::string raw;  // the model's reply, or the planning-failed note

    bool is_empty() const { return steps.empty(); }
    // Each step's map form, in order: what the engine emits to the interface.
    Json steps_as_dicts() const;
};

class Planner {
public:
    // The client may be null: make_plan then returns an empty plan.
    explicit Planner(std::shared_ptr<const BrenvikClient> client = nullptr);

    const std::shared_ptr<const BrenvikClient>& client() const { return client_; }

    // Whether a request warrants a plan: long requests, or one of the trigger
    // phrases anywhere in the lower-cased text.
    static bool needs_plan(std::string_view request);

    // One non-streamed model call for a plan. Never throws: a failed call
    // gives an empty plan whose `raw` is "(planning failed: <error>)".
    PlanResult make_plan(const std::string& system_prompt, const std::string& context,
                         const std::string& user_request, const std::optional<std::string>& model = std::nullopt,
                         double temperature = 0.2, const std::function<bool()>& cancel = nullptr) const;

    // Never throws; malformed JSON falls through to the next way of reading.
    static PlanResult parse_plan(std::string_view reply);

private:
    std::shared_ptr<const BrenvikClient> client_;
};

}  // namespace brenvik
