#pragma once
// Tests that run commands in the command sandbox need bubblewrap to work on
// the machine: a user account without user namespaces cannot use it. They
// are skipped there with the reason, unless BRENVIK_REQUIRE_SANDBOX is set
// (CI runs as root, where it works): then they fail instead.

#include <gtest/gtest.h>

#include <cstdlib>

#define BRENVIK_NEED_SANDBOX(sandbox)                                                         \
    do {                                                                                      \
        if (!(sandbox).support().works) {                                                     \
            if (std::getenv("BRENVIK_REQUIRE_SANDBOX") != nullptr) {                          \
                FAIL() << "bubblewrap does not work here: " << (sandbox).support().why;       \
            }                                                                                 \
            GTEST_SKIP() << "bubblewrap does not work here: " << (sandbox).support().why;     \
        }                                                                                     \
    } while (false)
