/*
 * Looks up and stores one named value per server and model, with both directions passing the
 * endpoint through endpoint_key so that a later read finds what an earlier write kept.
 */
#include "agent/server_facts.h"

#include "core/logging.h"
#include "db/database.h"

#include <spdlog/spdlog.h>

#include <exception>

namespace brenvik {

namespace {

// The logger is created at the first call, not during static initialization.
const std::shared_ptr<spdlog::logger>& facts_log() {
    static const auto instance = logger("brenvik_studio.agent");
    return instance;
}

}  // namespace

ServerFacts::ServerFacts(Database* db) : db_(db) {}

std::string ServerFacts::endpoint_key(const std::string& endpoint) {
    const auto last = endpoint.find_last_not_of('/');
    // "host/v1//" has its last other character at index 6, so seven characters remain: "host/v1".
    // An endpoint that is empty or only slashes gives the empty key.
    return last == std::string::npos ? std::string() : endpoint.substr(0, last + 1);
}

std::optional<std::string> ServerFacts::get(const Settings& settings, const std::string& name,
                                            double not_before) const {
    if (db_ == nullptr) return std::nullopt;
    try {
        const std::optional<ServerFact> fact = db_->get_server_fact(endpoint_key(settings.endpoint), settings.model, name);
        // A fact learned exactly at `not_before` still counts; only older ones are refused.
        if (!fact || fact->learned_at < not_before) return std::nullopt;
        return fact->value;
    } catch (const std::exception& e) {
        facts_log()->debug("server fact {} not read: {}", name, e.what());
        return std::nullopt;
    }
}

void ServerFacts::set(const Settings& settings, const std::string& name, const std::string& value) const {
    if (db_ == nullptr) return;
    try {
        db_->set_server_fact({endpoint_key(settings.endpoint), settings.model, name, value});
    } catch (const std::exception& e) {
        facts_log()->warn("server fact {} not stored: {}", name, e.what());
    }
}

}  // namespace brenvik
