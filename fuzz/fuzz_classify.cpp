// The command risk check on arbitrary command lines: it never throws, gives
// the same answer twice, and names only known categories.

#include "fuzz_check.h"
#include "workspace/command_runner.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

using namespace brenvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::set<std::string> known = {"destructive", "install", "docker", "deploy", "wallet", "network", "privilege"};
    const std::string_view command(reinterpret_cast<const char*>(data), size);
    const auto first = CommandRunner::classify(command);
    FUZZ_CHECK(first == CommandRunner::classify(command));
    FUZZ_CHECK(!first || known.count(*first) == 1);
    return 0;
}
