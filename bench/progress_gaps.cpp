// How often a compression or restoration reports progress: the time to the
// first report, the longest stretch without one, and the whole run, through
// the public interface with the caller's progress callback.
//
// usage: quelm_progress_gaps c|d INPUT OUTPUT [MODEL] [THREADS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <quelm/failure.hpp>
#include <quelm/quelm.hpp>

// Times one compression or restoration on a steady clock and prints a single line of figures. The
// progress callback only collects pairs of seconds since start and bytes done; the gaps are worked
// out after the call has returned. Exit status is 2 for bad arguments, 1 for an exception and 0
// otherwise.
int main(int argc, char** argv) {
    if (argc < 4 || (std::strcmp(argv[1], "c") != 0 && std::strcmp(argv[1], "d") != 0)) {
        std::fprintf(stderr, "usage: quelm_progress_gaps c|d INPUT OUTPUT [MODEL] [THREADS]\n");
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    const bool compressing = argv[1][0] == 'c';
    quelm::Options options;
    options.model_size = argc > 4 ? std::atoi(argv[4]) : 5;
    options.threads = argc > 5 ? std::atoi(argv[5]) : 0;
    std::mutex mutex;
    std::vector<std::pair<double, uint64_t>> reports;
    const Clock::time_point start = Clock::now();
    // The time is read before the lock is taken, so waiting for another callback does not count
    // towards it. The lock keeps concurrent calls from corrupting the vector.
    options.progress = [&](uint64_t done, uint64_t) {
        const double at = std::chrono::duration<double>(Clock::now() - start).count();
        std::lock_guard<std::mutex> lock(mutex);
        reports.emplace_back(at, done);
    };
    try {
        if (compressing)
            quelm::compress_file(argv[2], argv[3], options);
        else
            quelm::restore_file(argv[2], argv[3], options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quelm_progress_gaps: %s\n", e.what());
        return 1;
    }
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    double last = 0, longest = 0, longest_at = 0;
    uint64_t longest_done = 0;
    // Since last starts at 0, the wait for the first report counts as a gap. Reports at 0.2, 0.9
    // and 1.0 s give 0.2, 0.7 and 0.1, so the longest is 0.7 from 0.2.
    for (const auto& [at, done] : reports) {
        if (at - last > longest) {
            longest = at - last;
            longest_at = last;
            longest_done = done;
        }
        last = at;
    }
    // The stretch after the final report counts too; without reports it is the whole run.
    if (total - last > longest) {
        longest = total - last;
        longest_at = last;
        longest_done = reports.empty() ? 0 : reports.back().second;
    }
    std::printf("reports %zu  first %.3f s  longest gap %.3f s (from %.3f s, ending at %llu bytes)  whole run %.3f s\n",
                reports.size(), reports.empty() ? total : reports.front().first, longest, longest_at,
                static_cast<unsigned long long>(longest_done), total);
    return 0;
}
