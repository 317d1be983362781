// Real short writes on a regular file: a soft RLIMIT_FSIZE for one scope.
// A write that would pass the limit writes what fits; the next one fails
// with EFBIG (SIGXFSZ is caught for the scope, so it does not end the test).
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace vorm_zel::testing {

class FileSizeLimit {
public:
    // `grow_on_refusal`: bytes added to the limit each time a write is
    // refused, from the signal that refusal raises; the failed write's caller
    // then finds that much room (a disk that frees a little space at once).
    explicit FileSizeLimit(rlim_t limit, rlim_t grow_on_refusal = 0);
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit();

    void set(rlim_t limit);

private:
    rlimit saved_limit_{};
    struct sigaction saved_action_ {};
};

}  // namespace vorm_zel::testing
