/*
 * Opens shared libraries at run time and finds their functions by name; a failed open is passed on
 * as null.
 */
#include "core/run_time_library.h"

#include "core/logging.h"

#include <spdlog/spdlog.h>

#include <dlfcn.h>

namespace brenvik {

void* open_run_time_library(const char* soname) {
    // RTLD_LOCAL: its symbols serve only the lookups below.
    void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        static const auto log = logger("brenvik_studio.core");
        const char* why = ::dlerror();
        log->debug("{} not loaded: {}", soname, why != nullptr ? why : "unknown error");
    }
    return library;
}

void* run_time_symbol(void* library, const char* name) {
    // On Linux dlsym takes a null handle for the global search scope, so a failed open stops here.
    return library != nullptr ? ::dlsym(library, name) : nullptr;
}

}  // namespace brenvik
