/*
 * Counts the processors a run may use, caps the worker count derived from that or from a request,
 * and runs two callables side by side, joining the second thread before any exception reaches the
 * caller.
 */
#include "run/threads.hpp"

#include <sched.h>

#include <cerrno>

namespace quelm {

unsigned available_processors() {
    // The mask may be wider than the fixed cpu_set_t on very large machines.
    for (int count = CPU_SETSIZE; count <= (1 << 16); count *= 4) {
        cpu_set_t* set = CPU_ALLOC(count);
        if (set == nullptr) break;
        const size_t size = CPU_ALLOC_SIZE(count);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0) {
            const int n = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return n > 0 ? static_cast<unsigned>(n) : 1u;
        }
        CPU_FREE(set);
        // EINVAL means the mask was smaller than the kernel's, so the next size is tried: 1024,
        // 4096, 16384, then 65536 processors.
        if (errno != EINVAL) break;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1u;
}

unsigned choose_workers(int requested) {
    // The count is at least 1, so the unsigned subtraction cannot wrap.
    const unsigned wanted = requested < 0 ? available_processors() - 1 : static_cast<unsigned>(requested);
    return wanted < MAX_WORKERS ? wanted : MAX_WORKERS;
}

bool ThreadTeam::share(const std::function<void()>& helper, const std::function<void()>& own) {
    std::exception_ptr helper_error;
    std::thread thread;
    try {
        thread = std::thread([&helper, &helper_error] {
            try {
                helper();
            } catch (...) {
                helper_error = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        // Neither callable has run at this point, so the caller still has all the work.
        return false;
    }
    try {
        own();
    } catch (...) {
        // The thread refers to helper_error in this frame, so it must end first. An exception from
        // helper is dropped in favour of this one.
        thread.join();
        throw;
    }
    thread.join();
    if (helper_error) std::rethrow_exception(helper_error);
    return true;
}

}  // namespace quelm
