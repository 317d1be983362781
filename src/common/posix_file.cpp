/*
 * Thin wrappers over open, write, read and close that repeat a call a signal interrupted and turn
 * each failure into an errno value, so a caller gets either a whole result or one error code.
 * FileDescriptor owns one descriptor and closes it at most once: close_now closes it and sets it
 * to -1, so the destructor then skips it.
 */
#include "common/posix_file.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace vorm_zel {

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int FileDescriptor::close_now() noexcept {
    const int result = ::close(fd_);
    fd_ = -1;
    // errno is consulted only when close failed; after a successful close it may hold a stale
    // value, which the result == 0 test keeps from being returned.
    return result == 0 || errno == EINTR ? 0 : errno;
}

int open_path(const std::string& path, int flags, mode_t mode) noexcept {
    if (has_nul(path)) {
        errno = EINVAL;
        return -1;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int write_all(int fd, std::span<const std::uint8_t> data, std::size_t& written) noexcept {
    std::size_t& done = written;
    done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        // A full non-blocking pipe: poll with a timeout of -1 blocks until there is room. An
        // interrupted poll also retries the write, and any other poll failure falls through and
        // returns its errno.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Regular files never get here.
            pollfd ready{fd, POLLOUT, 0};
            if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) {
                continue;
            }
        }
        return errno;
    }
    return 0;
}

int write_all(int fd, std::span<const std::uint8_t> data) noexcept {
    std::size_t written = 0;
    return write_all(fd, data, written);
}

ssize_t read_up_to(int fd, std::span<std::uint8_t> buf) noexcept {
    std::size_t done = 0;
    while (done < buf.size()) {
        const ssize_t n = ::read(fd, buf.data() + done, buf.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The error is negated so that one signed value carries either a count or an error.
            return -errno;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace vorm_zel
