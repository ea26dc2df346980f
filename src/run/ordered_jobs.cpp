#include "run/ordered_jobs.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "run/threads.hpp"

namespace quelm {

namespace {

enum class SlotState { Free, Queued, Running, Done };

struct Slot {
    SlotState state = SlotState::Free;
    uint64_t bytes = 0;  // held now: while in work, then what work() returned
    std::exception_ptr error;
};

// The slots and the workers that take queued ones. The destructor drops what
// is queued, waits for what runs and joins, so that no worker outlives the run.
class JobRunner {
public:
    // The workers start with the first job handed to them: a run whose
    // jobs are all done on the calling thread starts none.
    JobRunner(OrderedJobs& jobs, unsigned workers, size_t slots)
        : jobs_(jobs), slots_(slots), threads_(workers), workers_(workers) {}
    ~JobRunner() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
            queue_.clear();
            changed_.notify_all();
        }
        threads_.join();
    }
    JobRunner(const JobRunner&) = delete;
    JobRunner& operator=(const JobRunner&) = delete;

    void submit(size_t slot, uint64_t bytes) {
        if (workers_ > 0) {
            started_ = threads_.start(workers_, [this] { serve(); });
            workers_ = 0;
        }
        Slot& s = slots_[slot];
        {
            std::lock_guard<std::mutex> lock(mutex_);
            s.bytes = bytes;
            s.error = nullptr;
            held_ += bytes;
            s.state = started_ == 0 ? SlotState::Running : SlotState::Queued;
            if (started_ != 0) {
                queue_.push_back(slot);
                changed_.notify_all();
                return;
            }
        }
        run(slot);
    }

    // Whether a job of `bytes` fits beside those held now.
    bool fits(uint64_t bytes, uint64_t budget) {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_ + bytes <= budget;
    }

    // Waits until the job in `slot` is done, or, with `bytes` given, until a
    // job of that many bytes fits; whether the job is done.
    bool wait(size_t slot, const uint64_t* bytes, uint64_t budget) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] {
            return slots_[slot].state == SlotState::Done || (bytes && held_ + *bytes <= budget);
        });
        return slots_[slot].state == SlotState::Done;
    }

    std::exception_ptr error(size_t slot) {
        std::lock_guard<std::mutex> lock(mutex_);
        return slots_[slot].error;
    }

    // Drops every queued job and waits for those that run; all slots are free after.
    void drop_all() {
        std::unique_lock<std::mutex> lock(mutex_);
        queue_.clear();
        changed_.wait(lock, [&] {
            for (const Slot& s : slots_)
                if (s.state == SlotState::Running) return false;
            return true;
        });
        for (Slot& s : slots_) s = Slot{};
        held_ = 0;
    }

    // The job in `slot` was finished: what it held is free.
    void free(size_t slot) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ -= slots_[slot].bytes;
        slots_[slot] = Slot{};
    }

private:
    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
            if (queue_.empty()) return;  // closing, nothing left
            const size_t slot = queue_.front();
            queue_.pop_front();
            slots_[slot].state = SlotState::Running;
            lock.unlock();
            run(slot);
            lock.lock();
        }
    }

    // Does one job and marks it done, on whichever thread calls.
    void run(size_t slot) {
        std::exception_ptr error;
        uint64_t kept = 0;
        try {
            kept = jobs_.work(slot);
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        Slot& s = slots_[slot];
        if (error == nullptr && kept < s.bytes) {
            held_ -= s.bytes - kept;
            s.bytes = kept;
        }
        s.error = std::move(error);
        s.state = SlotState::Done;
        changed_.notify_all();
    }

    OrderedJobs& jobs_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    std::deque<size_t> queue_;
    uint64_t held_ = 0;  // by the jobs submitted and not yet finished
    bool closing_ = false;
    ThreadGroup threads_;  // joined by the destructor before the members above go
    unsigned workers_;     // to start with the first job handed over
    unsigned started_ = 0;
};

}  // namespace

void run_in_order(OrderedJobs& jobs, unsigned workers, size_t slots, uint64_t budget) {
    if (slots == 0) slots = 1;
    JobRunner runner(jobs, workers, slots);
    size_t head = 0;   // the oldest job's slot
    size_t count = 0;  // jobs submitted and not yet finished
    // A job taken, in slot (head + count) % slots, and not yet submitted.
    bool pending = false;
    TakenJob job;
    bool ended = false;
    for (;;) {
        if (!pending && !ended && count < slots) {
            const std::optional<TakenJob> taken = jobs.take((head + count) % slots);
            pending = taken.has_value();
            job = taken.value_or(TakenJob{});
            ended = !pending;
        }
        if (pending && job.here && count == 0) {
            // Every job before it is finished: its turn has come.
            jobs.work(head);
            jobs.finish(head);
            pending = false;
            continue;
        }
        if (pending && !job.here && (count == 0 || runner.fits(job.bytes, budget))) {
            runner.submit((head + count) % slots, job.bytes);
            ++count;
            pending = false;
            continue;
        }
        if (count == 0) return;
        // The oldest job, or room for the one taken: whichever comes first.
        const bool may_fit = pending && !job.here;
        if (!runner.wait(head, may_fit ? &job.bytes : nullptr, budget)) continue;
        if (std::exception_ptr failure = runner.error(head)) {
            const size_t later = count - 1 + (pending ? 1 : 0);
            runner.drop_all();
            jobs.failed(head, later, failure);
            head = 0;
            count = 0;
            pending = false;
            ended = false;
            continue;
        }
        jobs.finish(head);
        runner.free(head);
        head = (head + 1) % slots;
        --count;
    }
}

}  // namespace quelm
