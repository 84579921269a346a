#pragma once
// What the settings dialog asks a model server before its settings are
// saved: the models the server lists, and whether it answers and serves the
// chosen model. The server is asked as the edited settings stand, not as the
// engine's client has them. Each question blocks until the server answers
// or the request times out, so callers keep it off the GUI thread; nothing
// is thrown: every failure comes back in the answer, in redacted words.

#include "core/settings.h"

#include <memory>
#include <string>
#include <vector>

namespace brenvik {

struct ServerAnswer {
    bool ok = false;
    std::string message;              // for the user; empty after a listing that worked
    std::vector<std::string> models;  // what the server lists (none when it could not be asked)
    bool model_served = true;         // false only when it lists models and the chosen one is not among them
};

class ModelServerProbe {
public:
    explicit ModelServerProbe(Settings settings);

    // The models the server lists: `ok` with none when it lists none or
    // could not be asked.
    ServerAnswer list_models() const;
    // The connection test, with what the user reads of its outcome.
    ServerAnswer check_connection() const;

    // Whether a server that lists `models` serves `model` (serves_model).
    static bool serves(const std::vector<std::string>& models, const std::string& model);

private:
    std::shared_ptr<const Settings> settings_;
};

}  // namespace brenvik
