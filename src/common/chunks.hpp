// How the container's chunk loop and a coder meet. The container reads each
// chunk, filters it and hands it to the coder; restoring, the coder hands each
// restored chunk back for the inverse filter and the output. Where the loop
// runs is the coder's choice: the block-sorting coder runs it on a worker
// thread that reads ahead while the range coder codes.
// A coder that stops early says so through the sink's return values, never
// by throwing through the loop.
#pragma once

#include <cstdint>
#include <functional>

namespace quelm {

// Compressing: where the container's loop puts the chunks, in order.
class ChunkSink {
public:
    virtual ~ChunkSink() = default;
    // A buffer of chunk size + 4 bytes for the next chunk, valid until put();
    // nullptr when the coder takes no more chunks (it has failed or given
    // up): the loop then stops, and the coder reports why.
    virtual uint8_t* next_buffer() = 0;
    // The buffer from next_buffer() holds the next chunk, `length` bytes,
    // filtered; `last` marks the run's last chunk. False when the coder takes
    // no more chunks, as for next_buffer().
    virtual bool put(uint32_t length, bool last) = 0;
};

// Restoring: decodes the run's chunks one by one, in order.
class ChunkDecoder {
public:
    virtual ~ChunkDecoder() = default;
    // Decodes the next chunk, of `length` bytes; it reaches the RestoredChunk
    // callback, now or later, on this thread or a worker.
    virtual void decode_chunk(uint32_t length) = 0;
};

// The container's loop over a run's chunks.
using ChunkLoop = std::function<void(ChunkSink&)>;
using DecodeLoop = std::function<void(ChunkDecoder&)>;

// A restored chunk, still filtered; called once per chunk, in order.
using RestoredChunk = std::function<void(uint8_t* chunk, uint32_t length)>;

// How far the coding has come, in bytes of the original data from the start
// of the run: reported now and then from inside a chunk, from whichever
// thread does the work, so that a progress display moves during a long
// chunk. The value may go back a little when two threads report; the
// receiver keeps the largest. May be empty.
using WorkProgress = std::function<void(uint64_t done)>;

// Steps between two reports: about this many bytes of a chunk's payload.
inline constexpr uint32_t PROGRESS_STEP = uint32_t{1} << 20;

// How far one step of preparing a chunk for coding has come (the phrase
// dictionary's passes over the chunk, the passes of a block's sort): `done`
// of `total`, in the step's own units. Called from the thread doing the
// step. May be empty.
using StepProgress = std::function<void(uint64_t done, uint64_t total)>;

// Where one sort block's work lies in the original data: a share of its
// chunk in proportion to the block's share of the chunk's payload (the
// chunk itself, or its dictionary stream).
struct WorkSpan {
    uint64_t chunk_start = 0;  // the chunk's first byte in the original data
    uint32_t chunk_length = 0;
    uint32_t payload_start = 0;  // the block's first byte in the payload
    uint32_t payload_length = 0;

    // Bytes of the original data done when `done` bytes of the block are.
    uint64_t at(uint64_t done) const {
        if (payload_length == 0) return chunk_start + chunk_length;
        return chunk_start + uint64_t{chunk_length} * (payload_start + done) / payload_length;
    }

    // Compressing, the chunk's first half stands for its preparation (the
    // dictionary, the sorts) and the second for coding its ranks: the bytes
    // done when `done` bytes of the block are coded.
    uint64_t coded_at(uint64_t done) const {
        const uint32_t prepared = chunk_length / 2;
        if (payload_length == 0) return chunk_start + chunk_length;
        return chunk_start + prepared + uint64_t{chunk_length - prepared} * (payload_start + done) / payload_length;
    }
};

}  // namespace quelm
