/*
 * Finds a named spdlog logger in the library's registry, or creates it on first request. The level
 * comes from the environment at that moment, so changing the variable later does not affect a
 * logger that already exists.
 */
#include "core/logging.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>

namespace brenvik {
namespace {

spdlog::level::level_enum configured_level() {
    const char* env = std::getenv("BRENVIK_LOG_LEVEL");
    if (!env || !*env) {
        return spdlog::level::warn;
    }
    const auto level = spdlog::level::from_str(env);
    // from_str answers "off" for unknown names; keep warnings then.
    return level == spdlog::level::off && std::string(env) != "off" ? spdlog::level::warn : level;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(const std::string& name) {
    // Makes lookup and creation one step: spdlog throws when a name is registered twice, which two
    // racing first requests could otherwise cause.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    if (auto existing = spdlog::get(name)) {
        return existing;
    }
    auto created = spdlog::stderr_logger_mt(name);
    created->set_level(configured_level());
    created->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %n: %v");
    return created;
}

}  // namespace brenvik
