// Jobs that are taken in order on the calling thread, done by workers at
// once, and finished in the order they were taken: independent members of a
// file, each read (or scanned) by the caller, coded on a worker, and written
// by the caller. The jobs in work at once are bounded by a count and by the
// memory they hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>

namespace quelm {

// A job that take() readied.
struct TakenJob {
    uint64_t bytes = 0;  // what it holds while it is in work
    // Done on the calling thread once every job before it is finished,
    // rather than on a worker: a job too short to be worth handing over, or
    // one that does its own reading and writing. What it throws ends the run.
    bool here = false;
};

class OrderedJobs {
public:
    virtual ~OrderedJobs() = default;
    // Calling thread: readies the next job in `slot` (0 to slots - 1; a slot
    // is taken again only after its job was finished or dropped), or
    // returns nullopt when there is none.
    virtual std::optional<TakenJob> take(size_t slot) = 0;
    // A worker, or the calling thread (with no workers, or for a job taken
    // `here`): does the job, and returns the bytes it still holds until it
    // is finished (what it made, say, once its working storage is gone).
    // What a worker's job throws is handed to failed() in the job's turn.
    virtual uint64_t work(size_t slot) = 0;
    // Calling thread, in the order of taking: the job in `slot` was done.
    virtual void finish(size_t slot) = 0;
    // Calling thread, in the job's turn: the job in `slot` failed. The jobs
    // taken after it have ended (done or not started) and are dropped: they
    // are the `later` ones in the slots after it, wrapping round. Rethrowing
    // ends the run; returning goes on taking jobs, from slot 0.
    virtual void failed(size_t slot, size_t later, std::exception_ptr failure) {
        (void)slot;
        (void)later;
        std::rethrow_exception(failure);
    }
};

// Runs the jobs until take() has no more and every job is finished: up to
// `slots` taken at once, and more than one only while the bytes they hold
// together stay within `budget` (a job done but not yet finished holds what
// its work() returned). With no workers, the calling thread does each job
// as it is taken. What finish(), failed() or take() throws ends the run once
// the workers have stopped, and reaches the caller.
void run_in_order(OrderedJobs& jobs, unsigned workers, size_t slots, uint64_t budget);

}  // namespace quelm
