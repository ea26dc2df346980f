// What every run of the block-sorting coder shares, with workers or without:
// the pool of chunk buffers for the chunks in work at once, and the one
// failure rule (the earliest chunk's failure is the run's; nothing after that
// chunk is written). The pools keep their own lock; these types are used
// under it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/memory.hpp"
#include "run/threads.hpp"

namespace quelm {

inline constexpr uint64_t NO_CHUNK = UINT64_MAX;

// Chunk buffers: the run's own first, more made on demand up to a limit.
class ChunkBufferPool {
public:
    ChunkBufferPool(std::span<uint8_t> first, unsigned limit) : size_(first.size()), limit_(limit) {
        // Handing a buffer back then never allocates.
        free_.reserve(limit > 0 ? limit : 1);
        if (limit > 1) owned_.reserve(limit - 1);
        free_.push_back(first.data());
    }

    // A free buffer, or a new one while fewer than the limit exist; nullptr
    // when every buffer is in work. A buffer that cannot be had lowers the
    // limit to the buffers made: fewer chunks in work rather than a failure.
    uint8_t* take() {
        if (!free_.empty()) {
            uint8_t* buffer = free_.back();
            free_.pop_back();
            return buffer;
        }
        if (made_ < limit_) {
            try {
                owned_.push_back(allocate_array<uint8_t>(size_, "a chunk buffer"));
                ++made_;
                return owned_.back().get();
            } catch (const Failure&) {
                limit_ = made_;
            }
        }
        return nullptr;
    }

    void give_back(uint8_t* buffer) { free_.push_back(buffer); }

private:
    const size_t size_;
    unsigned limit_;
    unsigned made_ = 1;
    std::vector<uint8_t*> free_;                     // buffers no chunk is in
    std::vector<std::unique_ptr<uint8_t[]>> owned_;  // the pool's buffers but the first
};

// Chunks waiting in order, first in first out. Its storage is kept from one
// chunk to the next (a run of many short members makes one per member).
template <typename Job>
class JobQueue {
public:
    bool empty() const { return first_ == jobs_.size(); }
    size_t size() const { return jobs_.size() - first_; }
    Job& front() { return jobs_[first_]; }
    void push_back(Job&& job) { jobs_.push_back(std::move(job)); }
    void pop_front() {
        if (++first_ == jobs_.size()) {
            jobs_.clear();
            first_ = 0;
        } else if (first_ >= 16 && first_ * 2 >= jobs_.size()) {
            jobs_.erase(jobs_.begin(), jobs_.begin() + static_cast<std::ptrdiff_t>(first_));
            first_ = 0;
        }
    }

private:
    std::vector<Job> jobs_;
    size_t first_ = 0;  // jobs_[0..first_) are taken
};

// The run's failure: that of the earliest chunk that failed.
struct EarliestFailure {
    uint64_t at = NO_CHUNK;
    std::exception_ptr error;

    void record(uint64_t index, std::exception_ptr failure) {
        if (index < at) {
            at = index;
            error = std::move(failure);
        }
    }
    bool any() const { return at != NO_CHUNK; }
    void rethrow() const {
        if (error) std::rethrow_exception(error);
    }
};

// What the compressing and the restoring pool share: one lock and one
// condition for every wait, the chunk buffers, the run's threads and the one
// failure rule. The pools derive from it; their destructors call
// close_down() before their own members go, since the threads use them.
class ChunkPool {
public:
    ChunkPool(std::span<uint8_t> first_buffer, unsigned in_flight, unsigned threads)
        : buffers_(first_buffer, in_flight), threads_(threads) {}
    ~ChunkPool() { close_down(); }
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

    // Any thread: chunk `index` failed with `error`. The earliest chunk's
    // failure is the run's: no chunk after it is written.
    void fail(uint64_t index, std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_.record(index, std::move(error));
        changed_.notify_all();
    }

protected:
    // Ends every wait at once: the way out when the run is over or is left.
    void abandon() {
        std::lock_guard<std::mutex> lock(mutex_);
        abandoned_ = true;
        changed_.notify_all();
    }
    // Ends every wait and joins the threads, so that none outlives the run.
    void close_down() {
        abandon();
        threads_.join();
    }
    // True when chunk `index` need not be worked on: an earlier chunk has
    // failed, or the run is being left. Called with the lock held.
    bool given_up(uint64_t index) const { return abandoned_ || failure_.at < index; }
    // True once no more chunks are wanted: one failed, or the run is being
    // left. Called with the lock held.
    bool stopped() const { return abandoned_ || failure_.any(); }
    // True when chunk `index` is not to be written: it or an earlier one failed.
    bool failed_by(uint64_t index) const { return failure_.at <= index; }

    std::mutex mutex_;
    std::condition_variable changed_;
    ChunkBufferPool buffers_;
    bool abandoned_ = false;
    EarliestFailure failure_;
    ThreadGroup threads_;
};

}  // namespace quelm
