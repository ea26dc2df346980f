// How many workers a run may start: as asked, or from the processors the
// process may run on.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>

#include "run/threads.hpp"

namespace quelm {
namespace {

// Restores the calling thread's affinity mask when the test ends.
class AffinityGuard {
public:
    AffinityGuard() { ok_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0; }
    ~AffinityGuard() {
        if (ok_) sched_setaffinity(0, sizeof saved_, &saved_);
    }
    bool ok() const { return ok_; }
    const cpu_set_t& saved() const { return saved_; }

private:
    cpu_set_t saved_;
    bool ok_ = false;
};

TEST(Threads, WorkersFollowTheAffinityMask) {
    EXPECT_EQ(choose_workers(0), 0u);
    EXPECT_EQ(choose_workers(1), 1u);
    EXPECT_EQ(choose_workers(4), 4u);
    EXPECT_EQ(choose_workers(100000), MAX_WORKERS);

    AffinityGuard guard;
    ASSERT_TRUE(guard.ok());
    const int allowed = CPU_COUNT(&guard.saved());
    EXPECT_EQ(available_processors(), static_cast<unsigned>(allowed));
    EXPECT_EQ(choose_workers(-1), std::min<unsigned>(static_cast<unsigned>(allowed) - 1, MAX_WORKERS));

    // Down to one processor, as under `taskset -c N`: single-threaded.
    int first = 0;
    while (!CPU_ISSET(first, &guard.saved())) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(available_processors(), 1u);
    EXPECT_EQ(choose_workers(-1), 0u);
}

}  // namespace
}  // namespace quelm
