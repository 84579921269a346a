#pragma once
// What the agent learned about the configured model server by asking it,
// kept in the database so that later runs need not ask again. A fact is
// keyed by the endpoint (trailing slashes aside) and the model, and trusted
// for SERVER_FACT_MAX_AGE. Never throws: a store that fails is logged and
// taken as knowing nothing.

#include "core/settings.h"

#include <optional>
#include <string>

namespace brenvik {

class Database;
struct ServerFact;

class ServerFacts {
public:
    explicit ServerFacts(Database* db = nullptr);  // null: nothing is kept

    // The fact's value, when one learned after `not_before` (seconds since
    // the epoch) is still fresh.
    std::optional<std::string> get(const Settings& settings, const std::string& name, double not_before = 0.0) const;
    void set(const Settings& settings, const std::string& name, const std::string& value) const;
    // Whether facts are kept at all (a database was given).
    bool keeps() const { return db_ != nullptr; }

    // The endpoint as facts are keyed by it.
    static std::string endpoint_key(const std::string& endpoint);

private:
    Database* db_;
};

}  // namespace brenvik
