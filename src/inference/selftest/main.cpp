// brenvik-client-selftest: prints the effective inference configuration,
// proves that the bearer header is built and that the API key does not
// survive redaction, and probes the configured endpoint and an unreachable
// one. Needs no network; exits 0 when its assertions hold.

#include "core/logging.h"
#include "core/redact.h"
#include "core/settings.h"
#include "core/utf8.h"
#include "inference/brenvik_client.h"
#include "inference/brenvik_client_p.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>

namespace brenvik {
namespace {

// Written like a real secret key, with a word that must never be seen again.
constexpr const char* kDummyKey = "sk-selftest-REDACTME-0123456789";
// Part of the dummy key, so a key that is masked only in part is still noticed.
constexpr const char* kMarker = "REDACTME";

// Not derived from std::exception, so the handlers around the network probes could not swallow a
// failed check.
struct AssertionFailed {
    std::string text;
};

void check(bool condition, const char* text) {
    if (!condition) throw AssertionFailed{text};
}

// Runs from the configuration through the header and redaction checks to the two probes. Only
// check() leads to exit code 1; probe results and the exceptions caught around them are just
// printed, which lets the test pass without a network.
int selftest_steps() {
    spdlog::set_level(spdlog::level::info);
    logger("brenvik_studio.services.brenvik_client")->set_level(spdlog::level::info);

    const auto settings = std::make_shared<const Settings>(Settings::load());
    const BrenvikClient client(settings);
    std::cout << "Endpoint:   " << detail::_redact(*settings, settings->endpoint) << "\n"
              << "Chat URL:   " << detail::_redact(*settings, settings->chat_completions_url()) << "\n"
              << "Models URL: " << detail::_redact(*settings, settings->models_url()) << "\n"
              << "Model:      " << settings->model << "\n"
              << "Provider:   " << value(settings->provider_kind) << "\n";

    // Works on a copy, so the dummy key never reaches the settings used for the live probe.
    auto keyed_settings = std::make_shared<Settings>(*settings);
    keyed_settings->api_key = kDummyKey;
    const BrenvikClient keyed(keyed_settings);
    const detail::Headers headers = detail::_headers(*keyed.settings());
    const auto auth = std::find_if(headers.begin(), headers.end(),
                                   [](const auto& header) { return header.first == "Authorization"; });
    // The end test comes first, as the iterator may not be dereferenced when the header is absent.
    // A result of 0 from rfind means the value starts with the prefix.
    check(auth != headers.end() && auth->second.rfind("Bearer ", 0) == 0, "auth header missing");
    // Puts the key in the middle of a line, with text on both sides, as it might stand in a log.
    const std::string redacted = detail::_redact(*keyed.settings(), "Authorization: " + auth->second + " model=bvk-small");
    check(redacted.find(kMarker) == std::string::npos, "API key leaked through redact()");
    std::cout << "Redaction OK: " << redacted << "\n";

    std::cout << "\nProbing endpoint (network optional)...\n" << std::flush;
    try {
        const auto [ok, message] = client.test_connection();
        std::cout << "  test_connection -> ok=" << (ok ? "True" : "False") << ": " << message << "\n";
        if (ok) {
            std::vector<std::string> ids = client.list_models();
            // Caps the printed list: 25 ids are cut to the first 10, while 4 stay as they are.
            if (ids.size() > 10) ids.resize(10);
            std::cout << "  list_models -> " << Json(ids).dump() << "\n";
        }
    } catch (const std::exception& e) {
        std::cout << "  (no live endpoint reachable: " << redact(e.what()) << ")\n";
    }
    std::cout << std::flush;

    auto offline_settings = std::make_shared<Settings>(*settings);
    // A loopback address keeps this probe on the machine, and the short timeout limits the wait.
    offline_settings->endpoint = "http://127.0.0.1:9/v1";
    offline_settings->request_timeout = 2.0;
    const BrenvikClient offline(offline_settings);
    ChatOptions options;
    options.stream = false;
    try {
        // get() waits for the request's thread and rethrows its exception here. Should something
        // answer after all, the text is dropped and nothing is printed.
        offline.achat({Json{{"role", "user"}, {"content", "hi"}}}, options).get();
    } catch (const BrenvikClientError& e) {
        std::cout << "  achat (expected offline error): " << std::string(utf8_prefix(redact(e.what()), 120)) << "\n";
    } catch (const std::exception& e) {
        std::cout << "  async probe note: " << redact(e.what()) << "\n";
    }

    std::cout << "\nSelf-test complete." << std::endl;
    return 0;
}

}  // namespace

int _selftest() {
    try {
        return selftest_steps();
    } catch (const AssertionFailed& failure) {
        // Flushes the regular output first, so the steps that passed appear before the failure
        // text.
        std::cout << std::flush;
        std::cerr << "AssertionError: " << failure.text << std::endl;
        return 1;
    }
}

}  // namespace brenvik

int main() { return brenvik::_selftest(); }
