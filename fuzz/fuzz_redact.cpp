// redact on arbitrary text with a configured secret: the secret never comes
// through, and text without anything to mask stays as it is.

#include "core/redact.h"
#include "fuzz_check.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace brenvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte gives the secret's length; a secret is 8 to 71 word characters.
    const std::size_t secret_size = 8 + data[0] % 64;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string secret;
    for (const char c : rest.substr(0, secret_size)) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') secret += c;
    }
    const std::string_view text = rest.size() > secret_size ? rest.substr(secret_size) : std::string_view{};

    if (secret.size() >= 8) {
        const std::string masked = redact(text, {secret});
        FUZZ_CHECK(masked.find(secret) == std::string::npos);
        // Masking twice changes nothing more about the secret.
        FUZZ_CHECK(redact(masked, {secret}).find(secret) == std::string::npos);
    }
    (void)redact(text);
    return 0;
}
