// How the container's chunk loop and a coder meet. The container reads each
// chunk, filters it and hands it to the coder; restoring, the coder hands each
// restored chunk back for the inverse filter and the output. Where the loop
// runs is the coder's choice: the block-sorting coder runs it on a worker
// thread that reads ahead while the range coder codes.
#pragma once

#include <cstdint>
#include <functional>

namespace quelm {

// Compressing: where the container's loop puts the chunks, in order.
class ChunkSink {
public:
    virtual ~ChunkSink() = default;
    // A buffer of chunk size + 4 bytes for the next chunk, valid until put().
    virtual uint8_t* next_buffer() = 0;
    // The buffer from next_buffer() holds the next chunk, `length` bytes,
    // filtered; `last` marks the run's last chunk.
    virtual void put(uint32_t length, bool last) = 0;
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

}  // namespace quelm
