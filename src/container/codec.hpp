// One compression or restoration between a source and a sink: the container
// header, the file-type detection, the call of the one coder, and the
// integrity trailer after the coded stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "common/byte_stream.hpp"
#include "common/chunks.hpp"
#include "container/container_header.hpp"
#include "container/detection.hpp"

namespace quelm {

// After the coded stream: "QLMC" and the 64-bit hash of the original data, little-endian.
inline constexpr uint32_t TRAILER_SIZE = 12;
inline constexpr uint8_t TRAILER_MAGIC[4] = {'Q', 'L', 'M', 'C'};

// How a restored file's data was checked. The coded stream must be followed
// either by exactly one trailer or by nothing; anything else is damage.
enum class TrailerCheck {
    Empty,     // an empty input: the file is the header alone, and nothing is left to check
    Absent,    // nothing after the coded stream (a writer that adds no check value): not verified
    Verified,  // the one trailer after the stream matched the restored data
};

struct CodecResult {
    uint64_t consumed = 0;  // bytes of the source used (header included when restoring)
    uint64_t written = 0;   // bytes handed to the sink
    bool fell_back = false; // compressing: coded again with the fast coder after a range underflow
    TrailerCheck trailer = TrailerCheck::Absent;  // restoring: the weakest of the members'
    uint64_t members = 0;   // restoring: complete compressed files, one after another
    // Restoring with workers: members restored on workers at once, and
    // stretches of data restored again member after member after failing so
    // (a false boundary or damage).
    uint64_t members_at_once = 0;
    uint64_t stretches_again = 0;
};

// Called once, after the detection and before any coded byte.
using DetectionNotice = std::function<void(const Detection&)>;

struct CompressOptions {
    // Told how many bytes of the input are coded, now and then, from inside
    // chunks and from any of the run's threads.
    WorkProgress progress;
    // Workers (threads beside the calling thread): -1 one fewer than the
    // processors the process may run on, else as many as asked (up to
    // MAX_WORKERS). How they are used is the run's plan. The output is the
    // same in every case.
    int workers = -1;
    // Bytes that the chunks in work at once may take (buffers, dictionary
    // streams and sorts); 0: a quarter of the physical memory. A small
    // budget keeps fewer chunks in work, down to one, and never fails for that.
    uint64_t memory_budget = 0;
    // Where compressed data is held back when the sink cannot be rewound
    // (see compress_stream); empty for the default directory.
    std::filesystem::path temporary_directory;
};

struct RestoreOptions {
    WorkProgress progress;  // bytes of the original data restored, as in CompressOptions
    // Workers, as in CompressOptions. The restored data, and any failure,
    // are the same in every case.
    int workers = -1;
    // Bytes that the chunks restored at once may take (buffers and inverse
    // sorts); 0: a quarter of the physical memory. A small budget restores
    // fewer chunks at once, down to one, and never fails for that.
    uint64_t memory_budget = 0;
    // Called with a member's length when its header has been read, before
    // its data; the progress counts on from the members before it.
    std::function<void(uint64_t length)> member_started;
    // false: the members one after another, each with the workers on its
    // chunks, so that no member's coded data is held whole in memory (data
    // that comes in pieces, where memory must stay bounded by the model size).
    bool members_at_once = true;
};

// Compresses exactly `length` bytes of `in` into one compressed file. Throws
// Failure; on a throw the sink holds a partial file. When the block-sorting
// coder cannot code the input, it is coded again with the fast coder: the
// source must then rewind, and a sink that cannot rewind (a pipe) gets
// nothing until the file is complete; until then it is held in memory and
// beyond a few MiB in a temporary file.
CodecResult compress_stream(ByteSource& in, uint64_t length, ByteSink& out, uint32_t model_size,
                            const DetectionNotice& notice = {}, const CompressOptions& options = {});

// For tests of the fallback: compress_stream as if the block-sorting coder
// had met a range underflow, which no real input is known to cause.
CodecResult compress_stream_as_if_underflowed(ByteSource& in, uint64_t length, ByteSink& out, uint32_t model_size,
                                              const CompressOptions& options = {});

// Restores compressed data: one compressed file, or several one after
// another (members), each followed by its trailer or by nothing. After a
// member, bytes that are not a trailer must form the header of the next
// member. Throws Failure (Damaged for data no encoder wrote, or whose
// restored data does not match a trailer).
CodecResult restore_stream(ByteSource& in, ByteSink& out, const RestoreOptions& options = {});

class MemberSource;

// Restores compressed data a member at a time, as restore_stream does,
// with the bytes after the members restored so far open to a look ahead.
class MemberReader {
public:
    MemberReader(ByteSource& source, const RestoreOptions& options);
    ~MemberReader();
    MemberReader(const MemberReader&) = delete;
    MemberReader& operator=(const MemberReader&) = delete;

    // Restores the next member into `out` with `workers` beside the calling
    // thread, its progress counted on from `base`; false at the end of the
    // data. The first member's header is read as a file's first, the others
    // as headers that must follow a member. Throws Failure.
    bool restore_next(ByteSink& out, unsigned workers, uint64_t base);
    // Reads the bytes that follow, without restoring them.
    size_t read_ahead(uint8_t* data, size_t n);
    // The next read or restore gives these bytes first.
    void unread(const uint8_t* data, size_t n);
    // Members that were restored on their own from bytes read ahead.
    void count(const CodecResult& r);
    bool at_first() const { return result_.members == 0; }
    const CodecResult& result() const { return result_; }

private:
    std::unique_ptr<MemberSource> in_;
    const RestoreOptions& options_;
    CodecResult result_;
};


}  // namespace quelm
