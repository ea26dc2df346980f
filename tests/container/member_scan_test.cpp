// Listing compressed files without restoring them: members found by their
// check values and headers, files seen to be cut or damaged, and magic bytes
// inside the data, also where the scan's read blocks meet.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/endian.hpp"
#include "container/codec.hpp"
#include "container/container_header.hpp"
#include "quelm/quelm.hpp"
#include "support/generators.hpp"
#include "support/test_support.hpp"

namespace quelm {
namespace {

using Bytes = std::vector<uint8_t>;
using Checks = Listing::Checks;
using test::compress_bytes;
using test::concat;
using test::TempDir;
using test::without_trailer;
using test::write_file;

Bytes cut_to(Bytes packed, size_t n) {
    packed.resize(n);
    return packed;
}

Bytes header_bytes(uint32_t total_length, uint8_t model_size, uint8_t filter_mode) {
    Bytes h(HEADER_SIZE, 0);
    store_le32(h.data(), total_length);
    h[4] = model_size;
    h[5] = filter_mode;
    return h;
}

Bytes magic() { return Bytes(TRAILER_MAGIC, TRAILER_MAGIC + 4); }

// What list_file gives for a file, or the kind of its failure.
struct Listed {
    std::optional<FailureKind> failure;
    std::string message;
    Listing listing;
};

Listed list_bytes(const TempDir& dir, const Bytes& file) {
    write_file(dir / "file", file);
    Listed out;
    try {
        out.listing = list_file(dir / "file");
    } catch (const Failure& e) {
        out.failure = e.kind();
        out.message = e.what();
    }
    return out;
}

const char* const WORDS[] = {"one ", "two ", "three\n"};

struct Parts {
    Bytes a = test::word_text(3000, 7, WORDS);
    Bytes b = test::jpeg_like(2000, 3);
    Bytes packed_a = compress_bytes(a, 1);
    Bytes packed_b = compress_bytes(b, 2);
    Bytes packed_empty = compress_bytes({}, 1);
};

// Each member where it starts, with its own sizes, model size, kind and
// check; the list is replaced, not added to.
TEST(MemberScan, ListsEachMember) {
    const Parts p;
    TempDir dir;
    const Bytes file = concat({p.packed_a, p.packed_empty, without_trailer(p.packed_b)});
    write_file(dir / "file", file);
    std::vector<Listing::Member> each(3);
    const Listing l = list_file(dir / "file", each);
    ASSERT_EQ(each.size(), 3u);
    EXPECT_EQ(l.members, 3u);
    const uint64_t offsets[] = {0, p.packed_a.size(), p.packed_a.size() + p.packed_empty.size()};
    const uint64_t sizes[] = {p.packed_a.size(), p.packed_empty.size(), p.packed_b.size() - TRAILER_SIZE};
    const uint64_t originals[] = {p.a.size(), 0, p.b.size()};
    const int models[] = {1, 1, 2};
    const Checks checks[] = {Checks::All, Checks::All, Checks::Missing};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(each[i].offset, offsets[i]);
        EXPECT_EQ(each[i].compressed, sizes[i]);
        EXPECT_EQ(each[i].original, originals[i]);
        EXPECT_EQ(each[i].model_size, models[i]);
        EXPECT_EQ(each[i].check, checks[i]);
    }
    EXPECT_TRUE(each[2].kind.fast_coder);
    EXPECT_EQ(l.checks, Checks::Missing);
}

// Files that restore: the listing finds the members that restoring finds,
// and says whether each ends with a check value as restoring does; but a
// member without a check value followed by one with one is listed as one,
// the first header's, since the check value goes first.
TEST(MemberScan, FindsTheMembersThatRestoringFinds) {
    const Parts p;
    TempDir dir;
    struct Case {
        const char* what;
        Bytes file;
        uint64_t members;
        uint64_t original;
        Checks checks;
        bool listed_as_one = false;  // the listing's one member: the first header's length, a check value
    };
    const Case cases[] = {
        {"one file", p.packed_a, 1, p.a.size(), Checks::All},
        {"two files", concat({p.packed_a, p.packed_b}), 2, p.a.size() + p.b.size(), Checks::All},
        {"one without a check value, then one with", concat({without_trailer(p.packed_a), p.packed_b}), 2,
         p.a.size() + p.b.size(), Checks::Missing, true},
        {"one with a check value, then one without", concat({p.packed_b, without_trailer(p.packed_a)}), 2,
         p.a.size() + p.b.size(), Checks::Missing},
        {"two without check values", concat({without_trailer(p.packed_b), without_trailer(p.packed_a)}), 2,
         p.a.size() + p.b.size(), Checks::Missing},
        {"an empty file between two", concat({p.packed_a, p.packed_empty, p.packed_b}), 3, p.a.size() + p.b.size(),
         Checks::All},
        {"one without a check value, then an empty one", concat({without_trailer(p.packed_a), p.packed_empty}), 2,
         p.a.size(), Checks::Missing},
        {"empty files only", concat({p.packed_empty, p.packed_empty}), 2, 0, Checks::All},
        {"the same file three times", concat({p.packed_b, p.packed_b, p.packed_b}), 3, 3 * p.b.size(), Checks::All},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Listed l = list_bytes(dir, c.file);
        ASSERT_FALSE(l.failure) << l.message;
        EXPECT_EQ(l.listing.members, c.listed_as_one ? 1 : c.members);
        EXPECT_EQ(l.listing.original, c.listed_as_one ? p.a.size() : c.original);
        EXPECT_EQ(l.listing.checks, c.listed_as_one ? Checks::All : c.checks);
        EXPECT_EQ(l.listing.compressed, c.file.size());

        Bytes restored;
        const CodecResult r = test::restore_bytes(c.file, restored);
        EXPECT_EQ(r.members, c.members);
        EXPECT_EQ(restored.size(), c.original);
        EXPECT_EQ(r.trailer == TrailerCheck::Absent, c.checks == Checks::Missing);
    }
}

// What a reader sees for sure without decoding is reported as damage;
// what only decoding shows is listed, with "unknown" where the damage may
// lie just behind a check value.
TEST(MemberScan, ReportsWhatIsSeenToBeCutOrDamaged) {
    const Parts p;
    TempDir dir;
    const size_t a_size = p.packed_a.size();
    Bytes first_byte_set = p.packed_a;
    first_byte_set[HEADER_SIZE] = 1;
    const Bytes not_a_header(20, 0xA5);
    struct Case {
        const char* what;
        Bytes file;
        const char* message;   // part of the failure's message; nullptr: listed
        Checks checks;         // when listed
    };
    const Case cases[] = {
        {"shorter than a header", cut_to(p.packed_a, 5), "shorter than its 11-byte header", {}},
        {"a header no compressor writes", concat({header_bytes(100, 0, 0), Bytes{0, 1, 2, 3, 4, 5}}), "model size 0", {}},
        {"a header alone", cut_to(p.packed_a, HEADER_SIZE), "before any coded data", {}},
        {"a coded stream cut below its shortest length", cut_to(p.packed_a, HEADER_SIZE + 3), "inside the coded data",
         {}},
        {"a coded stream that does not start with 0", first_byte_set, "does not start with 0", {}},
        {"cut inside the check value", cut_to(p.packed_a, a_size - 5), "inside a check value", {}},
        {"one byte after the check value", concat({p.packed_a, Bytes{0}}), "ends 1 byte after a check value", {}},
        {"ten bytes after the check value", concat({p.packed_a, Bytes(10, 0)}), "ends 10 bytes after a check value", {}},
        {"an empty file whose filter mode is not 0", header_bytes(0, 1, FILTER_X86), "filter mode 2", {}},
        {"three bytes after an empty file", concat({p.packed_empty, Bytes{1, 2, 3}}),
         "ends 3 bytes after the compressed data", {}},
        {"bytes after an empty file that form no header", concat({p.packed_empty, not_a_header}),
         "do not start another compressed file", {}},
        // Only decoding tells data that happens to hold the magic from a
        // check value followed by damage.
        {"bytes after the check value that form no header", concat({p.packed_a, not_a_header}), nullptr,
         Checks::Unknown},
        // Without a check value, the end of the coded data cannot be seen.
        {"cut inside the coded data", cut_to(p.packed_a, a_size / 2), nullptr, Checks::Missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Listed l = list_bytes(dir, c.file);
        if (c.message) {
            EXPECT_EQ(l.failure, FailureKind::Damaged);
            EXPECT_NE(l.message.find(c.message), std::string::npos) << l.message;
        } else {
            EXPECT_FALSE(l.failure) << l.message;
            EXPECT_EQ(l.listing.members, 1u);
            EXPECT_EQ(l.listing.original, p.a.size());
            EXPECT_EQ(l.listing.checks, c.checks);
        }
        // Restoring rejects every one of these files.
        EXPECT_EQ(test::restore_error(c.file), FailureKind::Damaged);
    }
}

// The scan reads the file in blocks of 1 MiB: a check value's magic, or
// the next header, is placed at every offset around the end of the first
// block, followed by each kind of ending. The member's data holds no other
// candidate.
TEST(MemberScan, MagicAndHeadersWhereReadBlocksMeet) {
    const Parts p;
    TempDir dir;
    constexpr size_t BLOCK = size_t{1} << 20;
    const Bytes head = concat({header_bytes(1000, 1, FILTER_NONE), Bytes{0}});
    const Bytes check = concat({magic(), Bytes(8, 0x33)});
    struct Ending {
        const char* what;
        Bytes bytes;  // after the data
        std::optional<uint64_t> members;  // nullptr: damaged
        Checks checks;
    };
    const Ending endings[] = {
        {"a check value", check, 1, Checks::All},
        {"a check value and a member", concat({check, p.packed_b}), 2, Checks::All},
        {"a member without a check value", without_trailer(p.packed_b), 2, Checks::Missing},
        // Its check value ends the member: the two are listed as one.
        {"a member with a check value", p.packed_b, 1, Checks::All},
        {"a check value and bytes that form no header", concat({check, Bytes(30, 0x44)}), 1, Checks::Unknown},
        {"a check value and one byte", concat({check, Bytes{0x44}}), std::nullopt, {}},
        {"a cut check value", cut_to(check, 7), std::nullopt, {}},
        {"magic alone", magic(), std::nullopt, {}},
    };
    for (const Ending& e : endings) {
        for (size_t at = BLOCK - 40; at <= BLOCK + 12; ++at) {
            SCOPED_TRACE(std::string(e.what) + " at " + std::to_string(at));
            Bytes file = head;
            file.resize(at, 0x55);
            file.insert(file.end(), e.bytes.begin(), e.bytes.end());
            const Listed l = list_bytes(dir, file);
            if (!e.members) {
                ASSERT_EQ(l.failure, FailureKind::Damaged);
                continue;
            }
            ASSERT_FALSE(l.failure) << l.message;
            ASSERT_EQ(l.listing.members, *e.members);
            ASSERT_EQ(l.listing.checks, e.checks);
            ASSERT_EQ(l.listing.original, 1000 + (*e.members == 2 ? p.b.size() : 0));
        }
    }
}

// Data that is all candidates: each is dismissed without costing much.
TEST(MemberScan, DataFullOfCandidates) {
    const Parts p;
    TempDir dir;
    constexpr size_t SIZE = size_t{10} << 20;
    const Bytes head = concat({header_bytes(5000, 1, FILTER_NONE), Bytes{0, 1, 2, 3, 4}});
    Bytes magics;
    for (size_t i = 0; i < SIZE / 4; ++i) magics.insert(magics.end(), TRAILER_MAGIC, TRAILER_MAGIC + 4);
    struct Case {
        const char* what;
        Bytes data;
        Bytes after;  // what follows the data
        uint64_t members;
        Checks checks;
    };
    const Case cases[] = {
        {"magic", magics, p.packed_b, 2, Checks::All},  // the last one is the check value
        // A header ends a member where no check value follows.
        {"zeros", Bytes(SIZE, 0), without_trailer(p.packed_b), 2, Checks::Missing},
        // Else the check value does, and so takes the two for one member.
        {"zeros, then a member with a check value", Bytes(SIZE, 0), p.packed_b, 1, Checks::All},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Listed l = list_bytes(dir, concat({head, c.data, c.after}));
        ASSERT_FALSE(l.failure) << l.message;
        EXPECT_EQ(l.listing.members, c.members);
        EXPECT_EQ(l.listing.original, 5000 + (c.members == 2 ? p.b.size() : 0));
        EXPECT_EQ(l.listing.checks, c.checks);
    }
}

}  // namespace
}  // namespace quelm
