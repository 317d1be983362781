/*
 * Lowers the soft RLIMIT_FSIZE and installs a SIGXFSZ handler for the object's lifetime, then
 * restores both on destruction. The handler runs on each refused write. When a growth amount is
 * set, it raises the soft limit by that many bytes, so the writer's next attempt finds room.
 */
#include "file_size_limit.h"

#include <gtest/gtest.h>

namespace vorm_zel::testing {
namespace {

volatile sig_atomic_t g_grow_on_refusal = 0;

void on_file_size_signal(int) {
    if (g_grow_on_refusal == 0) {
        return;
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0) {
        limit.rlim_cur += static_cast<rlim_t>(g_grow_on_refusal);
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
}

}  // namespace

FileSizeLimit::FileSizeLimit(rlim_t limit, rlim_t grow_on_refusal) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit_), 0);
    g_grow_on_refusal = static_cast<sig_atomic_t>(grow_on_refusal);
    struct sigaction action {};
    action.sa_handler = on_file_size_signal;
    sigemptyset(&action.sa_mask);
    EXPECT_EQ(::sigaction(SIGXFSZ, &action, &saved_action_), 0);
    set(limit);
}

FileSizeLimit::~FileSizeLimit() {
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &saved_limit_), 0);
    EXPECT_EQ(::sigaction(SIGXFSZ, &saved_action_, nullptr), 0);
    g_grow_on_refusal = 0;
}

void FileSizeLimit::set(rlim_t limit) {
    // Starting from the saved limits leaves the hard limit as it was; only the soft one changes.
    rlimit wanted = saved_limit_;
    wanted.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &wanted), 0);
}

}  // namespace vorm_zel::testing
