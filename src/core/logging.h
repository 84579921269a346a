#pragma once
// Named loggers ("brenvik_studio.agent", ...). Warnings and above go to
// standard error; BRENVIK_LOG_LEVEL=debug (or trace/info) lowers the level.

#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace brenvik {

std::shared_ptr<spdlog::logger> logger(const std::string& name);

}  // namespace brenvik
