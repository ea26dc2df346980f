/*
 * Calls each throwing helper in turn and compares the kind, the complete text and the file path
 * carried by the Failure that arrives, then checks that an errno number is turned into the text
 * strerror gives for it.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace quelm {
namespace {

// What each kind of failure tells the user, and the kind a caller sorts it by.
TEST(Failures, KindAndMessageOfEachThrow) {
    const struct {
        const char* name;
        std::function<void()> raise;
        FailureKind kind;
        std::string message;
        // Empty where no file is concerned. Of these helpers only throw_io is given a path, which
        // then also opens the message.
        std::string file;
    } cases[] = {
        {"damaged", [] { throw_damaged("bad rank"); }, FailureKind::Damaged, "damaged compressed file: bad rank", ""},
        {"not compressed", [] { throw_not_compressed(); }, FailureKind::Damaged, "not a compressed file", ""},
        {"ends early", [] { throw_stream_ends_early(); }, FailureKind::Damaged,
         "damaged compressed file: the coded stream ends early (truncated file)", ""},
        {"input ended", [] { throw_input_ended(); }, FailureKind::Io,
         "the input ended before its measured length (did it change during the run?)", ""},
        {"out of memory", [] { throw_out_of_memory(1048576, "the chunk buffer"); }, FailureKind::Memory,
         "out of memory: cannot allocate 1048576 bytes for the chunk buffer", ""},
        {"io", [] { throw_io("notes.txt", ENOENT); }, FailureKind::Io,
         std::string("notes.txt: ") + std::strerror(ENOENT), "notes.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.raise();
            // Reached only when raise() returns normally. An exception that is not a Failure
            // passes the handler below and fails the test through googletest.
            ADD_FAILURE() << "nothing thrown";
        } catch (const Failure& f) {
            EXPECT_EQ(f.kind(), c.kind);
            EXPECT_EQ(std::string(f.what()), c.message);
            EXPECT_EQ(f.file().string(), c.file);
        }
    }
}

TEST(Failures, SystemMessageOfAnyNumber) {
    EXPECT_EQ(system_message(EACCES), std::strerror(EACCES));
    // The wording for an unknown number is up to the C library, so only some text is required.
    EXPECT_FALSE(system_message(99999).empty());
}

}  // namespace
}  // namespace quelm
