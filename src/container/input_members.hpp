// Compressing an input of any kind and length: a file is measured and cut
// into members of at most the length the header can hold; an input that
// cannot be measured (a pipe, a terminal, a special file) is read ahead into
// memory, and beyond a first piece into a temporary file, a member at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "common/byte_stream.hpp"

namespace quelm {

// The most bytes one compressed file can hold: its header's 32-bit length.
inline constexpr uint64_t MEMBER_LIMIT = 0xFFFFFFFFull;

// The message for an input of `length` bytes, more than one compressed file holds.
std::string too_large_text(uint64_t length);

// Throws the TooLarge Failure for an input of more than `limit` bytes (the
// most one member holds; smaller only in tests). A `name` starts the
// message and is the failure's file.
void check_member_length(uint64_t length, const std::string& name = {}, uint64_t limit = MEMBER_LIMIT);

struct MemberInputOptions {
    // false: one member only; an input that cannot be measured, or that is
    // longer than MEMBER_LIMIT, is refused.
    bool any_input = false;
    // Bytes read into memory before an unmeasured input goes to a temporary file.
    size_t memory_limit = 0;
    std::filesystem::path temporary_directory;
    // The most bytes of one member; smaller only in tests, or as asked
    // (members_asked).
    uint64_t member_limit = MEMBER_LIMIT;
    // member_limit was asked for: a measured input longer than one member
    // is cut into members whatever any_input says.
    bool members_asked = false;
};

// The input's length from its present position when it can be measured
// (a regular file), else -1, with the same checks as for_each_member.
int64_t measure_input(std::FILE* in, const std::string& name, const MemberInputOptions& options);

// Fails when the input holds more than the `measured` bytes read from it.
void check_input_ended(std::FILE* in, const std::string& name, uint64_t measured);

// One member's input: exactly `length` bytes, which `source` gives from its
// start and again after a rewind. `offset`: where they start in the input.
using MemberCoder = std::function<void(ByteSource& source, uint64_t length, uint64_t offset)>;

// Called once, before the first member is coded, with the whole input's
// length when it is known in advance, or 0.
using InputMeasured = std::function<void(uint64_t length)>;

// Calls `code` for each member of what `in` gives until its end, an input
// whose length is not known before: read ahead into memory up to
// options.memory_limit bytes, and beyond into a temporary file, a member at
// a time. Throws Failure.
void for_each_unmeasured_member(ByteSource& in, const MemberInputOptions& options, const MemberCoder& code);

// Calls `code` for each member of the input that `in` gives from its present
// position, in order, and checks that it gave no more than it was measured
// to hold. `name` names the input in messages. Throws Failure.
void for_each_member(std::FILE* in, const std::string& name, const MemberInputOptions& options,
                     const InputMeasured& measured, const MemberCoder& code);

}  // namespace quelm
