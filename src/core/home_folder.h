#pragma once
// The user's home folder and the expansion of a leading "~" in paths typed by
// the user.

#include <string>

namespace brenvik {

// $HOME when set and not empty, else the password database's entry for this
// user; empty when neither is known.
std::string home_folder();

// Makes HOME name the user's home folder, since everything (the platform's
// own path lookups, the commands the program runs) takes it from there: when
// it is unset or empty, it is set from the password database. Throws
// StateError, saying so, when neither knows a home folder. Call it before any
// thread starts (it may change the environment).
void require_home_variable();

// `path` with a leading "~" (this user) or "~name" (that user) replaced by the
// home folder; unchanged when it has no such prefix or the home is unknown.
std::string expand_home(const std::string& path);

}  // namespace brenvik
