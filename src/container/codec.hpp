// One compression or restoration between a source and a sink: the container
// header, the file-type detection, and the call of the one coder.
#pragma once

#include <cstdint>
#include <functional>

#include "coding/byte_stream.hpp"
#include "container/container_header.hpp"

namespace quelm {

struct CodecResult {
    uint64_t consumed = 0;  // bytes of the source used (header included when restoring)
    uint64_t written = 0;   // bytes handed to the sink
};

// Called once, after the detection and before any coded byte.
using DetectionNotice = std::function<void(const Detection&)>;

// Compresses exactly `length` bytes of `in`. Throws Error; on a throw the sink holds a partial file.
CodecResult compress_stream(ByteSource& in, uint64_t length, ByteSink& out, uint32_t model_size,
                            const DetectionNotice& notice = {});

// Restores a compressed file. Throws Error (Damaged for a file no encoder wrote).
CodecResult decompress_stream(ByteSource& in, ByteSink& out);

}  // namespace quelm
