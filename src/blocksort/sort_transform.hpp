// Order-4 sort transform of one sort block.
//
// Every position i of a block x[0..n) has the context K(i) = x[i-1], x[i-2],
// x[i-3], x[i-4] (cyclic, nearest byte most significant). The transformed
// block lists the bytes x[i] with positions ordered by K(i) ascending, equal
// contexts in position order; nothing beyond the fourth byte breaks a tie.
// The primary index is the row that holds x[n-1].
//
// Both directions are linear: the forward direction is two stable counting
// sorts over 65536 two-byte keys carrying three bytes per position (four over
// one-byte keys for short blocks); the inverse rebuilds the context groups
// from the sorted bytes and walks the block once through one link word per
// row. Neither costs a short block much more than its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/chunks.hpp"
#include "common/team.hpp"

namespace quelm {

// Largest block either direction accepts.
inline constexpr uint32_t MAX_SORT_BLOCK = uint32_t{1} << 27;

// Longest block that the forward sort sorts without its tables of 65536
// two-byte counters, by one context byte at a time (9n bytes of working
// storage): their set-up would cost a short block far more than its bytes
// do. The result is the same either way.
inline constexpr uint32_t FORWARD_BY_BYTES_MOST = uint32_t{1} << 12;

// Overwrites block[0..n) (1 <= n <= 2^27) with its sorted order; returns the
// primary index. Working storage: 256 KiB + 3n bytes, released before return.
// Throws Failure (Memory) when that cannot be allocated. With a team it
// runs on this thread and the team's helper (1 MiB + 3n bytes), or on this
// thread alone when the team has no second thread; the result is the same
// either way. Blocks up to `by_bytes_most` bytes are sorted one context byte
// at a time, on this thread (tests set it to take either way). `progress`
// hears from this thread after each pass of a longer block.
uint32_t sort_forward(uint8_t* block, uint32_t n, StepTeam* team = nullptr,
                      uint32_t by_bytes_most = FORWARD_BY_BYTES_MOST, const StepProgress& progress = {});

// Most working storage that sort_forward takes for a block of n bytes (more
// than FORWARD_BY_BYTES_MOST), alone or with a team: the three bytes of
// record per position and the pair counters, one set alone, four shared.
inline uint64_t forward_sort_storage(uint64_t n, bool shared) {
    return 3 * n + (uint64_t{256} << 10) * (shared ? 4 : 1);
}

// Restores block[0..n) from its sorted order and primary index. Throws Failure
// (Damaged) when primary >= n or the bytes cannot be a sorted block with that
// primary index; never leaves its arrays, whatever the input. Working
// storage: 5.375n bytes (5n of rows, up to n/4 of counters that rows share,
// n/8 of group marks while the rows are built), and 256 KiB more for blocks
// longer than
// INVERSE_ROW_ORDER_MOST, released before return. Throws Failure (Memory)
// when that cannot be allocated.
void sort_inverse(uint8_t* block, uint32_t n, uint32_t primary);

// Longest block whose rows the inverse rebuilds without its table of 65536
// two-byte counters, whose set-up (some 0.3 ms) would cost a short block far
// more than its bytes do; on longer blocks the table is the faster way.
// Either way the rows, and so the outcome, are the same.
inline constexpr uint32_t INVERSE_ROW_ORDER_MOST = uint32_t{1} << 17;

// Most working storage that the inverse sort of a block of n bytes takes:
// the rows and their shared counters, rounded up to whole 2 MiB huge pages,
// the group marks and the counter table.
inline uint64_t inverse_sort_storage(uint64_t n) {
    return 5 * n + n / 4 + n / 8 + (uint64_t{2} << 20) + (uint64_t{256} << 10);
}

// While one lives on a thread, the rows of the inverse sorts that end on
// that thread are kept (up to four mappings) for the next ones started there,
// which then take pages already in place instead of fresh ones that the
// kernel clears first (a tenth of a restoring's time at 8 MiB blocks); they
// are released when it goes. Only threads that walk block after block hold
// one, so that what is kept is what they walk at once anyway. Scopes nest:
// the innermost keeps.
class InverseStorageReuse {
public:
    InverseStorageReuse();
    ~InverseStorageReuse();
    InverseStorageReuse(const InverseStorageReuse&) = delete;
    InverseStorageReuse& operator=(const InverseStorageReuse&) = delete;

    // For the rows: a kept mapping of at least `size` bytes (the smallest
    // such), taken out of the store, or nullptr (and one kept mapping fewer,
    // so that what is held does not grow); `got` is its size.
    static void* take(size_t size, size_t& got);
    // For the rows: keeps a mapping of `size` bytes; false (the caller
    // unmaps it) when no scope lives on this thread.
    static bool keep(void* base, size_t size);
    // Lets every kept mapping go, for work that needs the memory more (the
    // expansion of a dictionary chunk, which the rows would otherwise add to).
    static void release();

private:
    static constexpr unsigned MOST = 4;
    struct Kept {
        void* base = nullptr;
        size_t size = 0;
    };
    Kept kept_[MOST];
    unsigned count_ = 0;
    InverseStorageReuse* outer_;
};

// The same in steps, so that a caller can see how far the walk has come (or
// interleave it with other work): the constructor rebuilds the rows from the
// sorted block, then each walk() restores up to `steps` more bytes of it, in
// order. Working storage (5n bytes of rows, up to n/4 of shared counters,
// and n/8 of group marks while the constructor builds them) lives until the
// object goes. Blocks up to
// `row_order_most` bytes go without the counter table (tests set it to take
// either way).
class InverseSort {
public:
    InverseSort(uint8_t* block, uint32_t n, uint32_t primary, uint32_t row_order_most = INVERSE_ROW_ORDER_MOST);
    ~InverseSort();
    InverseSort(const InverseSort&) = delete;
    InverseSort& operator=(const InverseSort&) = delete;

    // True once the whole block is restored (and the walk closed as it must).
    bool walk(uint32_t steps);
    // Bytes restored so far.
    uint32_t walked() const;

    // Advances every walk of `sorts` by up to `steps` more bytes in one loop
    // that takes a step of each in turn, so that their memory reads overlap;
    // blocks may differ in length. A walk that meets damage stops there and
    // keeps its failure, which its next walk() throws; so does one that ends
    // without closing. The bytes are those that walking each alone gives.
    // True while any of them still has bytes to walk and no failure.
    static bool walk_together(std::span<InverseSort* const> sorts, uint32_t steps);

private:
    struct Walk;
    std::unique_ptr<Walk> walk_;
};

}  // namespace quelm
