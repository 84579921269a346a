#pragma once
// What language a file is written in, told by its name alone: the label the
// project index stores, and what the editor picks its colouring by and the
// file tree its icons. The one table of file names and suffixes to languages.

#include <string>

namespace brenvik {

// The language label of the file at `rel_path` ("python", "cpp", "make",
// ...). The whole names Dockerfile and Makefile, in any case, come first;
// otherwise the lower-cased suffix, from the name's last dot when that dot
// is neither its first nor its last character (.bashrc has none). "" for
// any other name.
std::string language_of(const std::string& rel_path);

}  // namespace brenvik
