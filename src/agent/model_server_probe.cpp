/*
 * Each question to the model server goes through a temporary BrenvikClient built from the probe's
 * settings, and its result or a caught std::exception becomes a ServerAnswer.
 */
#include "agent/model_server_probe.h"

#include "inference/brenvik_client.h"

#include <exception>
#include <memory>
#include <utility>

namespace brenvik {

namespace {

// Sets only the message: `ok` stays false, `models` empty and `model_served` true, so a failed
// request does not read as a missing model.
ServerAnswer failure(const std::exception& error) {
    ServerAnswer answer;
    answer.message = error.what();
    return answer;
}

}  // namespace

ModelServerProbe::ModelServerProbe(Settings settings)
    : settings_(std::make_shared<const Settings>(std::move(settings))) {}

ServerAnswer ModelServerProbe::list_models() const {
    try {
        ServerAnswer answer;
        // Built inside the try, so an exception from the client's constructor also becomes an
        // answer.
        answer.models = BrenvikClient(settings_).list_models();
        answer.ok = true;
        return answer;
    } catch (const std::exception& error) {
        return failure(error);
    }
}

ServerAnswer ModelServerProbe::check_connection() const {
    try {
        ConnectionCheck check = BrenvikClient(settings_).check_connection();
        ServerAnswer answer;
        // A check can fail without throwing, so `ok` is copied rather than set to true.
        answer.ok = check.ok;
        answer.message = std::move(check.message);
        answer.models = std::move(check.models);
        answer.model_served = check.model_served;
        return answer;
    } catch (const std::exception& error) {
        return failure(error);
    }
}

bool ModelServerProbe::serves(const std::vector<std::string>& models, const std::string& model) {
    return serves_model(models, model);
}

}  // namespace brenvik
