#pragma once
// Bounded reads of whole files, the one way files are read into memory.

#include <cstddef>
#include <filesystem>
#include <string>

namespace brenvik {

// Reads at most `max_bytes` from the start of a file into `out`. Returns 0 on
// success or the errno of the failure (`out` is then empty). Never blocks on
// a FIFO. To tell a file that fills the bound from a longer one, ask for one
// byte more than you keep.
int read_prefix(const std::filesystem::path& p, std::size_t max_bytes, std::string& out);
// The same from an open descriptor, from its current position.
int read_prefix_fd(int fd, std::size_t max_bytes, std::string& out);

}  // namespace brenvik
