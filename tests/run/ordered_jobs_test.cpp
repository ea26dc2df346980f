// Jobs taken, done and finished in order: the order of finishing, the bound
// on jobs in work, the earliest failure, and going on after a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "run/ordered_jobs.hpp"

namespace quelm {
namespace {

// Job i squares i; `fail_at` jobs throw. Checks that a slot is never taken
// again while its job is in work and counts the jobs in work at once.
class Squares final : public OrderedJobs {
public:
    Squares(size_t slots, uint64_t count, std::vector<uint64_t> fail_at = {})
        : count_(count), fail_at_(std::move(fail_at)), slot_job_(slots, NONE), slot_busy_(slots) {}

    std::optional<TakenJob> take(size_t slot) override {
        if (next_ == count_) return std::nullopt;
        EXPECT_FALSE(slot_busy_[slot]) << "slot " << slot << " taken again while in work";
        slot_busy_[slot] = true;
        slot_job_[slot] = next_++;
        // Every seventh job on the calling thread, after those before it.
        return TakenJob{10, slot_job_[slot] % 7 == 3};
    }
    uint64_t work(size_t slot) override {
        const int now = ++in_work_;
        int seen = most_in_work_.load();
        while (now > seen && !most_in_work_.compare_exchange_weak(seen, now)) {
        }
        const uint64_t job = slot_job_[slot];
        --in_work_;
        for (const uint64_t f : fail_at_)
            if (f == job) throw std::runtime_error("job " + std::to_string(job));
        return 4;
    }
    void finish(size_t slot) override {
        finished.push_back(slot_job_[slot] * slot_job_[slot]);
        slot_busy_[slot] = false;
    }
    void failed(size_t slot, size_t later, std::exception_ptr failure) override {
        if (!go_on_after_failure) std::rethrow_exception(failure);
        // Redo the failed job here, and take the dropped ones again.
        const uint64_t job = slot_job_[slot];
        finished.push_back(job * job);
        ++failures;
        fail_at_.clear();
        next_ = job + 1;
        for (size_t i = 0; i <= later; ++i) slot_busy_[(slot + i) % slot_busy_.size()] = false;
    }

    std::vector<uint64_t> finished;
    bool go_on_after_failure = false;
    int failures = 0;
    std::atomic<int> most_in_work_{0};

private:
    static constexpr uint64_t NONE = UINT64_MAX;
    uint64_t count_;
    uint64_t next_ = 0;
    std::vector<uint64_t> fail_at_;
    std::vector<uint64_t> slot_job_;
    std::vector<bool> slot_busy_;
    std::atomic<int> in_work_{0};
};

std::vector<uint64_t> squares(uint64_t n) {
    std::vector<uint64_t> out;
    for (uint64_t i = 0; i < n; ++i) out.push_back(i * i);
    return out;
}

TEST(OrderedJobs, FinishInTheOrderTakenWithinTheBounds) {
    struct Case {
        unsigned workers;
        size_t slots;
        uint64_t budget;
        int most;  // jobs in work at once, at most
    };
    const Case cases[] = {{0, 1, 100, 1}, {0, 4, 100, 1}, {3, 5, 100, 3}, {8, 3, 100, 3}, {8, 8, 25, 2}, {8, 8, 1, 1}};
    for (const Case& c : cases) {
        Squares jobs(c.slots, 200);
        run_in_order(jobs, c.workers, c.slots, c.budget);
        EXPECT_EQ(jobs.finished, squares(200)) << c.workers << " workers, " << c.slots << " slots";
        EXPECT_LE(jobs.most_in_work_.load(), c.most) << c.workers << " workers, " << c.slots << " slots";
    }
    Squares none(4, 0);
    run_in_order(none, 3, 4, 100);
    EXPECT_TRUE(none.finished.empty());
}

TEST(OrderedJobs, TheEarliestFailureEndsTheRunAndNothingAfterItIsFinished) {
    for (const unsigned workers : {0u, 1u, 4u}) {
        Squares jobs(6, 100, {70, 40, 90});
        try {
            run_in_order(jobs, workers, 6, 1000);
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "job 40");
        }
        EXPECT_EQ(jobs.finished, squares(40)) << workers << " workers";
    }
}

TEST(OrderedJobs, AFailureHandledGoesOnFromACleanStart) {
    for (const unsigned workers : {0u, 2u, 5u}) {
        Squares jobs(4, 60, {25});
        jobs.go_on_after_failure = true;
        run_in_order(jobs, workers, 4, 1000);
        EXPECT_EQ(jobs.finished, squares(60)) << workers << " workers";
        EXPECT_EQ(jobs.failures, 1);
    }
}

}  // namespace
}  // namespace quelm
