/*
 * Reads a bounded prefix into a string; the path version opens the file and passes the descriptor
 * to the other, which loops until end of file or the bound.
 */
#include "core/read_file.h"

#include "core/unique_fd.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace brenvik {

int read_prefix(const std::filesystem::path& p, std::size_t max_bytes, std::string& out) {
    out.clear();
    // O_NONBLOCK: a FIFO without a writer reads as empty instead of hanging.
    const UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        return errno;
    }
    return read_prefix_fd(fd.get(), max_bytes, out);
}

int read_prefix_fd(int fd, std::size_t max_bytes, std::string& out) {
    out.clear();
    // Grows by doubling, so a large bound costs little for a small file. With a bound of 100000
    // the buffer is 65536 bytes, then 100000.
    out.resize(std::min<std::size_t>(max_bytes, 1 << 16));
    std::size_t got = 0;
    while (got < max_bytes) {
        if (got == out.size()) {
            out.resize(std::min(max_bytes, out.size() * 2));
        }
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Kept before later calls can change errno.
            const int err = errno;
            out.clear();
            return err;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return 0;
}

}  // namespace brenvik
