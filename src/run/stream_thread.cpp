#include "run/stream_thread.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quelm {

struct StreamThread::Shared {
    explicit Shared(size_t held_limit) : held(held_limit) {}

    const size_t held;
    mutable std::mutex mutex;
    // One condition for both sides: each waits for the other to move.
    std::condition_variable changed;

    // Input handed over and not yet read: bytes from `head` on.
    std::vector<uint8_t> input;
    size_t head = 0;
    bool input_ended = false;

    // The bytes of the job's write that waits to be taken.
    const uint8_t* offer = nullptr;
    size_t offered = 0;

    bool job_done = false;
    bool abandoned = false;
    std::exception_ptr failure;
    uint64_t taken = 0;
    uint64_t handed_out = 0;

    std::thread thread;

    size_t waiting_input() const { return input.size() - head; }
};

namespace {

using Shared = StreamThread::Shared;

// The job's input: waits until the caller has handed over enough.
class WaitingSource final : public ByteSource {
public:
    explicit WaitingSource(Shared& shared) : s_(shared) {}
    size_t read(uint8_t* data, size_t n) override {
        std::unique_lock<std::mutex> lock(s_.mutex);
        size_t got = 0;
        while (got < n) {
            s_.changed.wait(lock, [this] { return s_.abandoned || s_.waiting_input() > 0 || s_.input_ended; });
            if (s_.abandoned) throw StreamAbandoned();
            const size_t take = std::min(n - got, s_.waiting_input());
            if (take == 0) break;  // the end of the input
            std::memcpy(data + got, s_.input.data() + s_.head, take);
            s_.head += take;
            got += take;
            if (s_.head == s_.input.size()) {
                s_.input.clear();
                s_.head = 0;
            }
            s_.changed.notify_all();
        }
        return got;
    }

private:
    Shared& s_;
};

// The job's output: each write waits until the caller has taken all of it.
// It stays rewindable only until a byte was handed out.
class WaitingSink final : public ByteSink {
public:
    explicit WaitingSink(Shared& shared) : s_(shared) {}
    void write(const uint8_t* data, size_t n) override {
        if (n == 0) return;
        std::unique_lock<std::mutex> lock(s_.mutex);
        if (s_.abandoned) throw StreamAbandoned();
        s_.offer = data;
        s_.offered = n;
        s_.changed.notify_all();
        s_.changed.wait(lock, [this] { return s_.abandoned || s_.offered == 0; });
        s_.offer = nullptr;
        if (s_.offered != 0) throw StreamAbandoned();
    }
    // Nothing handed out can be taken back; before the first byte there is
    // nothing to drop.
    bool rewind() override {
        std::lock_guard<std::mutex> lock(s_.mutex);
        return s_.handed_out == 0;
    }
    bool can_rewind() const override {
        std::lock_guard<std::mutex> lock(s_.mutex);
        return s_.handed_out == 0;
    }

private:
    Shared& s_;
};

void run_job(Shared& s, const StreamThread::Job& job) {
    std::exception_ptr failure;
    try {
        WaitingSource source(s);
        WaitingSink sink(s);
        job(source, sink);
        uint8_t extra = 0;
        if (source.read(&extra, 1) != 0) throw std::logic_error("the stream's run ended before its input");
    } catch (...) {
        failure = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failure = failure;
    s.job_done = true;
    s.changed.notify_all();
}

}  // namespace

StreamThread::StreamThread(Job job, size_t held) : shared_(std::make_unique<Shared>(held == 0 ? 1 : held)) {
    Shared& s = *shared_;
    s.thread = std::thread([&s, job = std::move(job)] { run_job(s, job); });
}

StreamThread::~StreamThread() {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->abandoned = true;
        shared_->changed.notify_all();
    }
    shared_->thread.join();
}

bool StreamThread::code(std::span<const uint8_t>& in, std::span<uint8_t>& out, bool end) {
    Shared& s = *shared_;
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        if (s.failure) std::rethrow_exception(s.failure);
        if (!s.input_ended && !in.empty()) {
            const size_t take = std::min(in.size(), s.held - std::min(s.held, s.waiting_input()));
            if (take > 0) {
                // The bytes already read make room at the front, once they
                // are as many as those waiting could be: each byte moves at
                // most once on average.
                if (s.head > 0 && s.input.size() + take > 2 * s.held) {
                    s.input.erase(s.input.begin(), s.input.begin() + static_cast<std::ptrdiff_t>(s.head));
                    s.head = 0;
                }
                s.input.insert(s.input.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
                in = in.subspan(take);
                s.taken += take;
                s.changed.notify_all();
            }
        }
        if (end && in.empty() && !s.input_ended) {
            s.input_ended = true;
            s.changed.notify_all();
        }
        if (s.offered > 0 && !out.empty()) {
            const size_t give = std::min(out.size(), s.offered);
            std::memcpy(out.data(), s.offer, give);
            s.offer += give;
            s.offered -= give;
            s.handed_out += give;
            out = out.subspan(give);
            if (s.offered == 0) s.changed.notify_all();
        }
        if (s.job_done) {
            if (s.failure) std::rethrow_exception(s.failure);
            return true;
        }
        if (out.empty()) return false;
        if (in.empty() && !s.input_ended && s.offered == 0) return false;
        s.changed.wait(lock, [&] {
            return s.job_done || s.offered > 0 || (!s.input_ended && !in.empty() && s.waiting_input() < s.held) ||
                   (in.empty() && end && !s.input_ended);
        });
    }
}

uint64_t StreamThread::taken() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->taken;
}

uint64_t StreamThread::handed_out() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->handed_out;
}

}  // namespace quelm
