// The thread primitives of a run, and the one place where the library
// starts and joins threads (but for the thread of a stream,
// run/stream_thread.hpp): a group of workers, the worker of a two-thread
// pipeline with its one-item hand-off, and a team that shares one step of
// work (StepTeam) with the calling thread.
//
// The hand-off holds at most one item, and the slot stays occupied until the
// consumer has finished with the item, not merely taken it. So at any time
// one item is in work on the consumer side and the producer prepares at most
// one more: double buffering, never a queue.
#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/team.hpp"

namespace quelm {

// Most workers (threads beside the calling thread) a run starts.
inline constexpr unsigned MAX_WORKERS = 64;

// Workers to use beside the calling thread. requested < 0: one fewer than
// the processors the process may run on (its affinity mask), so 0 on one
// processor; requested >= 0: that many. Both capped at MAX_WORKERS.
unsigned choose_workers(int requested);

// Processors in the calling thread's affinity mask (at least 1).
unsigned available_processors();

template <typename Item>
class BlockHandoff {
public:
    // Producer: waits until the consumer has finished the previous item, then
    // hands over this one. False when the consumer has stopped; the item is dropped.
    bool put(Item&& item) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !full_ || stopped_; });
        if (stopped_) return false;
        item_ = std::move(item);
        full_ = true;
        changed_.notify_all();
        return true;
    }

    // Producer: true while the previous item is still waiting or in work.
    bool consumer_busy() {
        std::lock_guard<std::mutex> lock(mutex_);
        return full_;
    }

    // Producer: no more items. An item already handed over is still delivered.
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

    // Consumer: waits for the next item; nullptr after close() once every item
    // has been delivered, or after stop(). The item stays valid until release().
    Item* next() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return full_ || closed_ || stopped_; });
        if (stopped_ || !full_) return nullptr;
        return &item_;
    }

    // Consumer: the item from next() is finished; frees the slot for the next one.
    void release() {
        Item finished;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished = std::move(item_);
            item_ = Item{};
            full_ = false;
            changed_.notify_all();
        }
        // Any storage the item owns is freed here, outside the lock.
    }

    // Either side gives up: put() returns false and next() returns nullptr from now on.
    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Item item_{};
    bool full_ = false;
    bool closed_ = false;
    bool stopped_ = false;
};

// A team of the calling thread and one more, started for each shared step.
class ThreadTeam final : public StepTeam {
public:
    bool share(const std::function<void()>& helper, const std::function<void()>& own) override;
};

// The threads of a run. The owner ends every wait before join() (and before
// the destructor, which joins too), so that no thread outlives the run.
class ThreadGroup {
public:
    explicit ThreadGroup(unsigned capacity) { threads_.reserve(capacity); }
    ~ThreadGroup() { join(); }
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

    // Starts up to `count` threads running `body`; how many did start.
    template <typename Body>
    unsigned start(unsigned count, const Body& body) {
        unsigned started = 0;
        for (; started < count; ++started) {
            try {
                threads_.emplace_back(body);
            } catch (const std::system_error&) {
                break;
            }
        }
        return started;
    }

    void join() {
        for (std::thread& thread : threads_)
            if (thread.joinable()) thread.join();
    }

private:
    std::vector<std::thread> threads_;
};

// Which end of the hand-off the worker thread is.
enum class WorkerRole { Producer, Consumer };

// Runs `body` on a new thread. An exception that leaves `body` is kept for
// the caller and ends the worker's side of the hand-off: a producer closes it
// (the consumer still gets the items handed over before), a consumer stops it.
// The destructor stops the hand-off and joins, so the thread never outlives
// the call that started it, whichever side failed.
template <typename Item>
class WorkerThread {
public:
    template <typename Body>
    WorkerThread(BlockHandoff<Item>& handoff, WorkerRole role, Body body)
        : handoff_(handoff), thread_([this, role, body = std::move(body)]() mutable {
              try {
                  body();
              } catch (...) {
                  error_ = std::current_exception();
                  if (role == WorkerRole::Producer)
                      handoff_.close();
                  else
                      handoff_.stop();
              }
          }) {}

    ~WorkerThread() {
        if (thread_.joinable()) {
            handoff_.stop();
            thread_.join();
        }
    }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Waits for the worker to end; its exception, if any, is then available.
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // Joins and rethrows the worker's exception on the calling thread.
    void join_and_rethrow() {
        join();
        if (error_) std::rethrow_exception(error_);
    }
    const std::exception_ptr& error() const { return error_; }

private:
    BlockHandoff<Item>& handoff_;
    std::exception_ptr error_;  // written by the worker, read only after join()
    std::thread thread_;        // last: starts after the members it uses exist
};

}  // namespace quelm
