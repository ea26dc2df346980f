// The calls of Options::progress, the caller's callback: the coders' reports
// of work done, from any of the run's threads, turned into calls with the
// run's done and total bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "common/byte_stream.hpp"

namespace quelm {

using CallerProgress = std::function<void(uint64_t done, uint64_t total)>;

// Calls the callback one at a time, whichever thread reports, with `done`
// only growing and never past the total (but for a restart from 0 when a
// compression is coded again).
class CallerReports {
public:
    CallerReports(uint64_t total, const CallerProgress& callback) : total_(total), callback_(callback) {}
    void report(uint64_t done);
    // Back to `done`, where the member that is coded again starts.
    void restart(uint64_t done);
    // The total as far as it is known: an input read ahead a member at a
    // time, or compressed data whose members say their lengths one by one.
    void raise_total(uint64_t total);

private:
    std::mutex mutex_;
    uint64_t total_;
    const CallerProgress& callback_;
    uint64_t done_ = 0;
    bool reported_ = false;
};

// The input of a compression, which the reports hear of when it is read again.
class RestartingSource final : public ByteSource {
public:
    RestartingSource(ByteSource& inner, CallerReports& reports, uint64_t offset)
        : inner_(inner), reports_(reports), offset_(offset) {}
    size_t read(uint8_t* data, size_t n) override { return inner_.read(data, n); }
    bool rewind() override;

private:
    ByteSource& inner_;
    CallerReports& reports_;
    uint64_t offset_;
};

// Counts the restored bytes written to `inner`, a step at a time, so that
// the reports move while a large chunk is written.
class ReportingSink final : public ByteSink {
public:
    ReportingSink(ByteSink& inner, CallerReports& reports) : inner_(inner), reports_(reports) {}
    void write(const uint8_t* data, size_t n) override;
    bool rewind() override;

private:
    ByteSink& inner_;
    CallerReports& reports_;
    uint64_t done_ = 0;
};

}  // namespace quelm
