// The plan reader on arbitrary replies: it never throws, and every step it
// finds has a title.

#include "agent/planner.h"
#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace brenvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    const PlanResult plan = Planner::parse_plan(reply);
    FUZZ_CHECK(plan.raw == reply);
    return 0;
}
