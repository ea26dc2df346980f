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
    uint64_t bytes = 0;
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
        s.bytes = bytes;
        s.error = nullptr;
        if (started_ == 0) {
            s.state = SlotState::Running;
            run(slot);
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        s.state = SlotState::Queued;
        queue_.push_back(slot);
        changed_.notify_all();
    }

    // Waits for the job in `slot`; its failure, if any.
    std::exception_ptr wait(size_t slot) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return slots_[slot].state == SlotState::Done; });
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
    }

    uint64_t bytes(size_t slot) const { return slots_[slot].bytes; }
    void free(size_t slot) { slots_[slot] = Slot{}; }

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
        try {
            jobs_.work(slot);
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        slots_[slot].error = std::move(error);
        slots_[slot].state = SlotState::Done;
        changed_.notify_all();
    }

    OrderedJobs& jobs_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    std::deque<size_t> queue_;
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
    uint64_t held = 0; // their bytes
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
        const uint64_t pending_bytes = job.bytes;
        if (pending && !job.here && (count == 0 || held + pending_bytes <= budget)) {
            runner.submit((head + count) % slots, pending_bytes);
            held += pending_bytes;
            ++count;
            pending = false;
            continue;
        }
        if (count == 0) return;
        if (std::exception_ptr failure = runner.wait(head)) {
            const size_t later = count - 1 + (pending ? 1 : 0);
            runner.drop_all();
            jobs.failed(head, later, failure);
            head = 0;
            count = 0;
            held = 0;
            pending = false;
            ended = false;
            continue;
        }
        jobs.finish(head);
        held -= runner.bytes(head);
        runner.free(head);
        head = (head + 1) % slots;
        --count;
    }
}

}  // namespace quelm
