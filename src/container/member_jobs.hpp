// Independent members in work at once: compressing an input cut into
// members of a given length, each coded on a worker into memory and written
// in order; restoring a file of several members, whose boundaries are found
// by scanning ahead, each restored on a worker and written in order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "common/byte_stream.hpp"
#include "container/codec.hpp"
#include "run/plan.hpp"

namespace quelm {

// The members' plan for an input cut into members of `member_length` bytes
// (`length`: the input's, or -1 when it is read as it comes).
MemberPlan plan_member_compress(uint32_t model_size, uint64_t member_length, int64_t length, const RunLimits& limits);

struct MemberCompress {
    uint32_t model_size = 5;
    uint64_t member_length = 0;
    int64_t length = -1;  // the input's length when measured, else -1
    MemberPlan plan;      // from plan_member_compress, with workers
    // Called on the calling thread with the first member's detection, before any coded byte.
    DetectionNotice notice;
    // Told the input bytes coded so far, from any thread, one call at a time.
    std::function<void(uint64_t coded)> progress;
    // Called on the calling thread as each member's input has been read: its offset and length.
    std::function<void(uint64_t offset, uint64_t length)> member_read;
    std::filesystem::path temporary_directory;
};

// Compresses what `in` gives (setup.length bytes when measured, else to
// its end) into `out` member by member, members in work at once as the plan
// says (one after another with no workers). Each member is the compressed
// file that compress_stream gives for its bytes. With `whole`, the input is
// that memory, read in place rather than copied. Throws Failure.
CodecResult compress_members(ByteSource& in, ByteSink& out, const MemberCompress& setup,
                             std::span<const uint8_t> whole = {});

// Restores compressed data of any number of members into `out` with
// `workers` (at least one) beside the calling thread, as restore_stream
// does one member after another, with the same bytes and the same failure.
// A member's coded data has no stated length, so the members' boundaries are
// found by scanning ahead for a check value followed by a header, and each
// stretch between two such candidates is restored on its own, on a worker.
// A stretch is written only once it restored completely, as members whose
// last one ends exactly at the stretch's end with a matching check value:
// that proves the boundary. A stretch that fails (a false candidate, damage,
// a member without a check value) is restored again from its start with the
// members one after another, which gives the verdict. Data of one member,
// a member too long for the budget and members without check values are
// restored one after another with every worker on their chunks.
CodecResult restore_members(ByteSource& in, ByteSink& out, const RestoreOptions& options, unsigned workers);

}  // namespace quelm
