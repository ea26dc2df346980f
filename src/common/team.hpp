// Threads sharing one step of work. A step that can be split in two (the
// forward sort, the phrase substitution) asks its team to run one part beside
// the calling thread; the format's code never starts a thread itself. A null
// team means the calling thread alone.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>

namespace quelm {

class StepTeam {
public:
    virtual ~StepTeam() = default;
    // Runs `helper` on a second thread while the calling thread runs `own`,
    // and returns once both are done; an exception from `helper` is rethrown
    // here. False, with neither run, when no second thread can be had. `own`
    // must not throw while the helper waits for it.
    virtual bool share(const std::function<void()>& helper, const std::function<void()>& own) = 0;
};

// Progress reports from the calling thread's part of a shared step, which
// must not throw while the helper waits: the first exception of the
// callback is kept and later reports are dropped; rethrow() throws it once
// the step is done.
class HeldReports {
public:
    explicit HeldReports(const std::function<void(uint64_t, uint64_t)>& out) : out_(out) {}
    void operator()(uint64_t done, uint64_t total) noexcept {
        if (!out_ || failure_) return;
        try {
            out_(done, total);
        } catch (...) {
            failure_ = std::current_exception();
        }
    }
    // A progress callback that reports through this one; empty without a callback.
    std::function<void(uint64_t, uint64_t)> forwarding() {
        if (!out_) return {};
        return std::ref(*this);
    }
    void rethrow() const {
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    const std::function<void(uint64_t, uint64_t)>& out_;
    std::exception_ptr failure_;
};

}  // namespace quelm
