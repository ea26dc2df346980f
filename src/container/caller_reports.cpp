/*
 * Passes reports from several threads to one callback while holding a mutex, so the callback must
 * not report to the same object again. The source and sink rewind their inner stream first and
 * reset the count only if that worked.
 */
#include "container/caller_reports.hpp"

#include "common/chunks.hpp"

namespace quelm {

void CallerReports::report(uint64_t done) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done > total_) done = total_;
    // `reported_` lets a first report of 0 through, which `done <= done_` alone would drop.
    if (reported_ && done <= done_) return;
    done_ = done;
    reported_ = true;
    callback_(done_, total_);
}

void CallerReports::restart(uint64_t done) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = done;
    reported_ = true;
    callback_(done_, total_);
}

void CallerReports::raise_total(uint64_t total) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (total > total_) total_ = total;
}

bool RestartingSource::rewind() {
    if (!inner_.rewind()) return false;
    reports_.restart(offset_);
    return true;
}

void ReportingSink::write(const uint8_t* data, size_t n) {
    for (size_t put = 0; put < n;) {
        const size_t step = n - put < PROGRESS_STEP ? n - put : PROGRESS_STEP;
        inner_.write(data + put, step);
        put += step;
        done_ += step;
        reports_.report(done_);
    }
}

bool ReportingSink::rewind() {
    if (!inner_.rewind()) return false;
    done_ = 0;
    return true;
}

}  // namespace quelm
