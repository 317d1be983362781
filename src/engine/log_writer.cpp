#include "engine/log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/posix_file.h"

namespace vorm_zel {
namespace {

// O_NONBLOCK: a FIFO at the path with no reader would otherwise block the
// open, and with it the whole host, forever; it fails with ENXIO instead.
// Regular files ignore the flag; on a pipe a write that cannot proceed waits
// for room (write_all), so lines are never cut short.
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK;
constexpr mode_t kNewFileMode = 0666;  // narrowed by the process umask

constexpr std::uint8_t kLineFeed[] = {'\n'};

std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The line feed that ends a fragment an earlier append left unterminated. A
// file with nothing in it (the log was removed and created anew since) holds
// no fragment, and gets no empty first line.
int end_fragment(int fd) noexcept {
    struct stat status {};
    if (::fstat(fd, &status) == 0 && status.st_size == 0) {
        return 0;
    }
    return write_all(fd, kLineFeed);
}

}  // namespace

void touch_log(const std::string& wal_path) noexcept {
    FileDescriptor fd(open_path(wal_path, kAppendFlags, kNewFileMode));
}

int append_log_line(const std::string& wal_path, std::string_view line,
                    bool& unterminated) noexcept {
    FileDescriptor fd(open_path(wal_path, kAppendFlags, kNewFileMode));
    if (!fd.is_open()) {
        return errno;
    }
    int error = 0;
    if (unterminated) {
        error = end_fragment(fd.get());
        unterminated = error != 0;
    }
    if (error == 0) {
        std::size_t written = 0;
        error = write_all(fd.get(), bytes_of(line), written);
        if (error != 0 && written > 0) {
            if (write_all(fd.get(), kLineFeed) != 0) {
                unterminated = true;
            } else if (written + 1 == line.size() && line.back() == '\n') {
                error = 0;
            }
        }
    }
    // A close error matters too: a delayed write error on a network file system.
    const int close_error = fd.close_now();
    return error != 0 ? error : close_error;
}

}  // namespace vorm_zel
