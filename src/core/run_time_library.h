#pragma once
// Libraries opened when first needed instead of at start-up: a dependency
// that most runs never use (the secret store, the HTTP stack) then costs
// nothing to the runs that do not. Only the library's header is used at
// build time; its functions are looked up by name.

namespace brenvik {

// The library (by its versioned name, "libcurl.so.4"), opened for the rest
// of the process; null when it cannot be opened (logged at debug level).
void* open_run_time_library(const char* soname);

// The address of the library's `name`; null when it lacks it.
void* run_time_symbol(void* library, const char* name);

// Points `slot` (a function pointer) at the library's function `name`.
template <class F>
void bind_run_time_symbol(void* library, const char* name, F& slot) {
    slot = reinterpret_cast<F>(run_time_symbol(library, name));
}

}  // namespace brenvik
