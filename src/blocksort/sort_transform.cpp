#include "blocksort/sort_transform.hpp"

#include <barrier>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <sys/mman.h>

#include "common/byte_counts.hpp"
#include "common/error.hpp"
#include "common/memory.hpp"
#include "common/team.hpp"

namespace quelm {
namespace {

constexpr uint32_t PAIR_KEYS = 65536;
constexpr uint32_t LINK_TO_HEAD = 0x80000000u;  // link word names its group's first row
constexpr uint32_t LINK_TO_SLOT = 0x40000000u;  // ... or, with this too, the group's shared counter
constexpr uint32_t LINK_INDEX = ~(LINK_TO_HEAD | LINK_TO_SLOT);

// Shared counters of a block of n rows: one per head that hands out more
// than one row, up to this many; heads beyond keep their counter in their
// own row.
inline uint32_t counter_slots(uint32_t n) { return n / 16 + 1; }

// The inverse walk's rows, 5 bytes each (link word, byte). Rows that fill at
// least a huge page get storage that asks for huge pages: the walk is a chain
// of dependent random reads, and fewer page-table misses shorten every link
// of it. Fewer rows come from the heap, since a huge page would be cleared in
// full for each of them, which is most of the cost of restoring a tiny block.
class RowRecords {
public:
    explicit RowRecords(uint32_t n) {
        // 8: a full-word read at the last row stays inside; the counters
        // follow, 4-byte aligned.
        const size_t counters_at = (size_t{5} * n + 8 + 3) & ~size_t{3};
        const size_t bytes = counters_at + size_t{4} * counter_slots(n);
        counters_at_ = counters_at;
        const size_t size = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
        // Rows kept from a walk before serve short blocks too: they are
        // cleared already, and what is held stays as it is.
        if (void* kept = InverseStorageReuse::take(size, size_)) {
            base_ = static_cast<uint8_t*>(kept);
            return;
        }
        if (bytes < HUGE_PAGE) {
            heap_ = allocate_array<uint8_t>(bytes, "the inverse sort's rows");
            base_ = heap_.get();
            return;
        }
        size_ = size;
        void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw_out_of_memory(size_, "the inverse sort's rows");
        madvise(p, size_, MADV_HUGEPAGE);
        base_ = static_cast<uint8_t*>(p);
    }
    ~RowRecords() {
        if (size_ != 0 && !InverseStorageReuse::keep(base_, size_)) munmap(base_, size_);
    }
    uint8_t* data() { return base_; }
    uint32_t* counters() { return reinterpret_cast<uint32_t*>(base_ + counters_at_); }
    RowRecords(const RowRecords&) = delete;
    RowRecords& operator=(const RowRecords&) = delete;

    void set(uint32_t row, uint32_t link, uint8_t byte) {
        std::memcpy(base_ + size_t{5} * row, &link, 4);
        base_[size_t{5} * row + 4] = byte;
    }
    void set_link(uint32_t row, uint32_t link) { std::memcpy(base_ + size_t{5} * row, &link, 4); }
    uint32_t link(uint32_t row) const {
        uint32_t v;
        std::memcpy(&v, base_ + size_t{5} * row, 4);
        return v;
    }
    // Link word in the low 32 bits, the row's byte in bits 32..39.
    uint64_t record(uint32_t row) const {
        uint64_t v;
        std::memcpy(&v, base_ + size_t{5} * row, 8);
        return v;
    }

private:
    static constexpr size_t HUGE_PAGE = size_t{2} << 20;
    uint8_t* base_ = nullptr;
    size_t size_ = 0;  // of the mapping; 0 when the rows are on the heap
    size_t counters_at_ = 0;
    std::unique_ptr<uint8_t[]> heap_;
};

thread_local InverseStorageReuse* reuse_scope = nullptr;

}  // namespace

InverseStorageReuse::InverseStorageReuse() : outer_(reuse_scope) { reuse_scope = this; }

InverseStorageReuse::~InverseStorageReuse() {
    release();
    reuse_scope = outer_;
}

void InverseStorageReuse::release() {
    InverseStorageReuse* const s = reuse_scope;
    if (s == nullptr) return;
    for (unsigned i = 0; i < s->count_; ++i) munmap(s->kept_[i].base, s->kept_[i].size);
    s->count_ = 0;
}

void* InverseStorageReuse::take(size_t size, size_t& got) {
    InverseStorageReuse* const s = reuse_scope;
    if (s == nullptr) return nullptr;
    unsigned best = s->count_;
    for (unsigned i = 0; i < s->count_; ++i)
        if (s->kept_[i].size >= size && (best == s->count_ || s->kept_[i].size < s->kept_[best].size)) best = i;
    if (best == s->count_) {
        // None is large enough: the largest goes, so that this walk's new
        // rows take its place rather than adding to what is held.
        if (s->count_ == 0) return nullptr;
        unsigned largest = 0;
        for (unsigned i = 1; i < s->count_; ++i)
            if (s->kept_[i].size > s->kept_[largest].size) largest = i;
        munmap(s->kept_[largest].base, s->kept_[largest].size);
        s->kept_[largest] = s->kept_[--s->count_];
        return nullptr;
    }
    void* const base = s->kept_[best].base;
    got = s->kept_[best].size;
    s->kept_[best] = s->kept_[--s->count_];
    return base;
}

bool InverseStorageReuse::keep(void* base, size_t size) {
    InverseStorageReuse* const s = reuse_scope;
    if (s == nullptr) return false;
    if (s->count_ == MOST) {
        // Full: the smallest goes, unless it is this one.
        unsigned least = 0;
        for (unsigned i = 1; i < MOST; ++i)
            if (s->kept_[i].size < s->kept_[least].size) least = i;
        if (s->kept_[least].size >= size) return false;
        munmap(s->kept_[least].base, s->kept_[least].size);
        s->kept_[least] = s->kept_[--s->count_];
    }
    s->kept_[s->count_++] = Kept{base, size};
    return true;
}

namespace {

// block[i mod n] for any i >= -n.
inline uint8_t cyclic(const uint8_t* block, uint32_t n, int64_t i) {
    return block[static_cast<uint32_t>((i % n + n) % n)];
}

// The forward sort split into one or two shares of the work, one per
// thread that runs it: each phase splits its loop into ranges, one per share,
// whose counters are set up so that together they do exactly what one loop
// over the whole block would. Share s of the first pass takes the positions
// [position_bounds_[s], position_bounds_[s+1]); share s of the second pass
// the records [record_bounds_[s], record_bounds_[s+1]).
class ForwardSort {
public:
    ForwardSort(uint8_t* block, uint32_t n, unsigned shares)
        : block_(block), n_(n), shares_(shares),
          counters_(allocate_array<uint32_t>(size_t{PAIR_KEYS} * (shares == 1 ? 1 : 2 * shares), "the sort counters")),
          records_(allocate_array<uint8_t>(size_t{3} * n, "the sort records")) {
        position_bounds_[0] = record_bounds_[0] = 0;
        position_bounds_[shares] = record_bounds_[shares] = n;
        if (shares == 2) position_bounds_[1] = record_bounds_[1] = n / 2;
    }

    unsigned shares() const { return shares_; }
    uint32_t primary() const { return primary_; }

    // Sizes of the first pass's buckets, keyed by the two older context bytes
    // (x[i-3], x[i-4]), over this share's positions.
    void count_keys(unsigned share) {
        uint32_t* const counts = first_counters(share);
        std::memset(counts, 0, PAIR_KEYS * sizeof(uint32_t));
        uint32_t context = context_before(position_bounds_[share]);
        for (uint32_t i = position_bounds_[share]; i < position_bounds_[share + 1]; ++i) {
            ++counts[context & 0xFFFF];
            context = context >> 8 | uint32_t{block_[i]} << 24;
        }
    }

    // Turns the counts into each share's first record in each bucket, the
    // first share's before the second's, which keeps every bucket in
    // position order.
    void plan_first_pass() {
        uint32_t sum = 0;
        for (uint32_t key = 0; key < PAIR_KEYS; ++key)
            for (unsigned share = 0; share < shares_; ++share) {
                uint32_t* const counts = first_counters(share);
                const uint32_t count = counts[key];
                counts[key] = sum;
                sum += count;
            }
        // Position n-1 enters its bucket last, so it lands at the bucket's last record.
        const uint32_t last_key = context_before(n_ - 1) & 0xFFFF;
        last_record_ = last_key == PAIR_KEYS - 1 ? n_ - 1 : first_counters(0)[last_key + 1] - 1;
    }

    // First pass: each position's record (x[i-1], x[i-2], x[i]) into its bucket.
    void first_pass(unsigned share) {
        uint32_t* const counts = first_counters(share);
        uint8_t* const rec = records_.get();
        uint32_t context = context_before(position_bounds_[share]);
        for (uint32_t i = position_bounds_[share]; i < position_bounds_[share + 1]; ++i) {
            const uint32_t record = counts[context & 0xFFFF]++;
            const uint8_t sym = block_[i];
            uint8_t* out = rec + size_t{3} * record;
            out[0] = static_cast<uint8_t>(context >> 24);
            out[1] = static_cast<uint8_t>(context >> 16);
            out[2] = sym;
            context = context >> 8 | uint32_t{sym} << 24;
        }
        // The last share ends every bucket: its counters are now the bucket ends.
    }

    // Two shares: the second pass's keys among the second share's records,
    // counted by both threads, half each.
    void count_upper_keys(unsigned share) {
        uint32_t* const counts = second_counters(share);
        std::memset(counts, 0, PAIR_KEYS * sizeof(uint32_t));
        const uint32_t from = record_bounds_[1] + (n_ - record_bounds_[1]) / 2 * share;
        const uint32_t to = share == 0 ? record_bounds_[1] + (n_ - record_bounds_[1]) / 2 : n_;
        const uint8_t* const rec = records_.get();
        for (uint32_t j = from; j < to; ++j) ++counts[uint32_t{rec[size_t{3} * j]} << 8 | rec[size_t{3} * j + 1]];
    }

    // Two shares: the second share fills each bucket from its end, the first
    // from below what the second fills.
    void plan_second_pass() {
        uint32_t* const lower = second_counters(0);
        uint32_t* const upper = second_counters(1);
        const uint32_t* const ends = first_counters(shares_ - 1);
        for (uint32_t key = 0; key < PAIR_KEYS; ++key) {
            const uint32_t in_upper = lower[key] + upper[key];
            upper[key] = ends[key];
            lower[key] = ends[key] - in_upper;
        }
    }

    // Second pass, keyed by the two newer context bytes (x[i-1], x[i-2]),
    // backwards and filling each bucket from its end, which keeps it stable.
    // It runs in two stretches where the share holds the last record, only to
    // read that record's row.
    void second_pass(unsigned share) {
        uint32_t* const counts = shares_ == 1 ? first_counters(0) : second_counters(share);
        const uint8_t* const rec = records_.get();
        uint8_t* const block = block_;
        auto place = [&](uint32_t j) {
            const uint8_t* in = rec + size_t{3} * j;
            const uint32_t row = --counts[uint32_t{in[0]} << 8 | in[1]];
            block[row] = in[2];
            return row;
        };
        const uint32_t from = record_bounds_[share];
        uint32_t j = record_bounds_[share + 1];
        if (last_record_ >= from && last_record_ < j) {
            while (--j > last_record_) place(j);
            primary_ = place(j);
        }
        while (j-- > from) place(j);
    }

private:
    // x[i-1], x[i-2], x[i-3], x[i-4] (cyclic) from high to low byte.
    uint32_t context_before(uint32_t i) const {
        return uint32_t{cyclic(block_, n_, int64_t{i} - 1)} << 24 | uint32_t{cyclic(block_, n_, int64_t{i} - 2)} << 16 |
               uint32_t{cyclic(block_, n_, int64_t{i} - 3)} << 8 | cyclic(block_, n_, int64_t{i} - 4);
    }
    uint32_t* first_counters(unsigned share) { return counters_.get() + size_t{PAIR_KEYS} * share; }
    uint32_t* second_counters(unsigned share) { return counters_.get() + size_t{PAIR_KEYS} * (shares_ + share); }

    uint8_t* const block_;
    const uint32_t n_;
    const unsigned shares_;
    std::unique_ptr<uint32_t[]> counters_;
    std::unique_ptr<uint8_t[]> records_;
    uint32_t position_bounds_[3];
    uint32_t record_bounds_[3];
    uint32_t last_record_ = 0;
    uint32_t primary_ = 0;
};

// The sort's progress in fifths: counting is one, each pass that moves the
// records two (they scatter over the whole block).
constexpr uint64_t SORT_PARTS = 5;
constexpr uint64_t COUNTED = 1;
constexpr uint64_t FIRST_PASS_DONE = 3;

void report(const StepProgress& progress, uint64_t done) {
    if (progress) progress(done, SORT_PARTS);
}

// Every phase for every share in turn, on this thread.
void run_in_order(ForwardSort& sort, const StepProgress& progress) {
    for (unsigned share = 0; share < sort.shares(); ++share) sort.count_keys(share);
    sort.plan_first_pass();
    report(progress, COUNTED);
    for (unsigned share = 0; share < sort.shares(); ++share) sort.first_pass(share);
    report(progress, FIRST_PASS_DONE);
    if (sort.shares() == 2) {
        for (unsigned share = 0; share < 2; ++share) sort.count_upper_keys(share);
        sort.plan_second_pass();
    }
    for (unsigned share = 0; share < sort.shares(); ++share) sort.second_pass(share);
    report(progress, SORT_PARTS);
}

// Two shares, the second on the team's helper; the plans (and the reports)
// run on this thread while the helper waits at the barrier. False when the
// team has no second thread (nothing has been done then).
bool run_on_two_threads(ForwardSort& sort, StepTeam& team, const StepProgress& given) {
    std::barrier<> phase_end(2);
    HeldReports held(given);
    const StepProgress progress = held.forwarding();
    auto run_share = [&sort, &phase_end, &progress](unsigned share) {
        sort.count_keys(share);
        phase_end.arrive_and_wait();
        if (share == 0) {
            sort.plan_first_pass();
            report(progress, COUNTED);
        }
        phase_end.arrive_and_wait();
        sort.first_pass(share);
        phase_end.arrive_and_wait();
        sort.count_upper_keys(share);
        phase_end.arrive_and_wait();
        if (share == 0) {
            sort.plan_second_pass();
            report(progress, FIRST_PASS_DONE);
        }
        phase_end.arrive_and_wait();
        sort.second_pass(share);
    };
    // The first share throws nothing: the storage was allocated before, and
    // its reports are held until both are done.
    const bool shared = team.share([&run_share] { run_share(1u); }, [&run_share] { run_share(0u); });
    held.rethrow();
    return shared;
}

// The forward sort of a short block: four stable counting passes over its
// positions, one context byte each, oldest byte first. Both ways are stable
// sorts by the same four-byte key, so the order is the same; these passes
// set up 256 counters each rather than 65536, but move 4-byte positions, so
// they pay only on short blocks. Working storage: 9n bytes.
uint32_t sort_forward_by_bytes(uint8_t* block, uint32_t n) {
    auto positions = allocate_array<uint32_t>(size_t{2} * n, "the short sort's positions");
    auto original = allocate_array<uint8_t>(n, "the short sort's copy of the block");
    std::memcpy(original.get(), block, n);
    const uint8_t* const x = original.get();
    uint32_t* from = positions.get();
    uint32_t* to = from + n;
    for (uint32_t i = 0; i < n; ++i) from[i] = i;
    for (uint32_t back = 4; back >= 1; --back) {
        // x[i - back], cyclic: only the first positions wrap.
        auto context_byte = [x, n, back](uint32_t i) { return i >= back ? x[i - back] : cyclic(x, n, int64_t{i} - back); };
        uint32_t start[256] = {};
        for (uint32_t k = 0; k < n; ++k) ++start[context_byte(from[k])];
        uint32_t sum = 0;
        for (uint32_t& s : start) {
            const uint32_t count = s;
            s = sum;
            sum += count;
        }
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t i = from[k];
            to[start[context_byte(i)]++] = i;
        }
        std::swap(from, to);
    }
    uint32_t primary = 0;
    for (uint32_t k = 0; k < n; ++k) {
        block[k] = x[from[k]];
        if (from[k] == n - 1) primary = k;
    }
    return primary;
}

}  // namespace

uint32_t sort_forward(uint8_t* block, uint32_t n, StepTeam* team, uint32_t by_bytes_most,
                      const StepProgress& progress) {
    if (n == 0) return 0;
    if (n > MAX_SORT_BLOCK) throw Failure(FailureKind::Refused, "sort block longer than 2^27 bytes");
    if (n <= by_bytes_most) return sort_forward_by_bytes(block, n);
    ForwardSort sort(block, n, team != nullptr ? 2 : 1);
    if (sort.shares() == 1 || !run_on_two_threads(sort, *team, progress)) {
        run_in_order(sort, progress);
    } else {
        report(progress, SORT_PARTS);
    }
    return sort.primary();
}

// What a walk carries from one stretch to the next.
struct InverseSort::Walk {
    Walk(uint8_t* b, uint32_t length, uint32_t p) : block(b), n(length), primary(p), rows(length) {}
    uint8_t* block;
    uint32_t n;
    uint32_t primary;
    RowRecords rows;
    uint32_t cur = 0;   // the row of the position restored last
    uint32_t link = 0;  // its link word
    uint32_t done = 0;  // positions restored
    const char* damage = nullptr;  // set when a walk beside others met damage
};

namespace {

constexpr const char* WALK_LEAVES = "the coded data of a sort block is inconsistent (its walk leaves the block)";
constexpr const char* WALK_OPEN = "the coded data of a sort block is inconsistent (its walk does not close)";

// A walk's state as the stepping loops keep it, in locals.
struct Cursor {
    uint8_t* rows;  // the row records, 5 bytes each
    uint32_t* counters;  // the shared counters
    uint8_t* block;
    uint32_t n;
    uint32_t cur;   // the row of the position restored last
    uint32_t link;  // its link word
    uint32_t done;  // positions restored
};

// Restores the next position. A head's word is its counter: the next row it
// hands out. Counters only grow (by at most n in all), so they never reach
// the head flag; a counter that runs past the block means damaged input,
// and the step returns false.
inline bool walk_step(Cursor& c) {
    // A head is its own counter: at a head row the link still equals its word.
    // A counter of its own, in its head's row or shared: selects, not branches.
    const uint32_t head = (c.link & LINK_TO_HEAD) ? (c.link & LINK_INDEX) : c.cur;
    uint8_t* const in_row = c.rows + size_t{5} * head;
    uint8_t* const counter =
        (c.link & LINK_TO_SLOT) ? reinterpret_cast<uint8_t*>(c.counters + (c.link & LINK_INDEX)) : in_row;
    uint32_t row;
    std::memcpy(&row, counter, 4);
    const uint32_t next = row + 1;
    std::memcpy(counter, &next, 4);
    if (row >= c.n) return false;
    uint64_t record;  // read after the increment: row may be the head itself
    std::memcpy(&record, c.rows + size_t{5} * row, 8);
    c.block[c.done++] = static_cast<uint8_t>(record >> 32);
    c.cur = row;
    c.link = static_cast<uint32_t>(record);
    return true;
}

// `count` steps of each of K walks, one of each in turn (each has at least
// that many positions left). Returns the walk that met damage, which ends
// the loop, or -1.
template <unsigned K>
int walk_in_lock_step(Cursor* cursors, uint32_t count) {
    Cursor c[K];
    for (unsigned j = 0; j < K; ++j) c[j] = cursors[j];
    int failed = -1;
    for (uint32_t i = 0; i < count && failed < 0; ++i)
        for (unsigned j = 0; j < K; ++j)
            if (!walk_step(c[j])) {
                failed = static_cast<int>(j);
                break;
            }
    for (unsigned j = 0; j < K; ++j) cursors[j] = c[j];
    return failed;
}

// Marks the first row of every three-byte group (c, u, v): it is where the
// first row of two-byte group (u, v) holding c maps to. The rows come in
// order, each with the first row of its two-byte group. Pointers stay within
// bucket c whatever the bytes, since each row of value c moves the pointer of
// c once.
class GroupMarks {
public:
    GroupMarks(const uint8_t* y, const uint32_t* bucket_start, uint8_t* bits) : y_(y), bits_(bits) {
        for (unsigned c = 0; c < 256; ++c) {
            next_row_[c] = bucket_start[c];
            marked_group_[c] = UINT32_MAX;
        }
    }
    void row(uint32_t l, uint32_t group) {
        const uint8_t c = y_[l];
        if (marked_group_[c] != group) {
            marked_group_[c] = group;
            const uint32_t p = next_row_[c];
            bits_[p >> 3] |= static_cast<uint8_t>(1u << (p & 7));
        }
        ++next_row_[c];
    }

private:
    const uint8_t* y_;
    uint8_t* bits_;
    uint32_t next_row_[256];
    uint32_t marked_group_[256];
};

// The two-byte context groups (u, v) follow each other in key order. Row k of
// bucket j holds x[i] = y[k] with x[i-1] = j, so it counts towards the group
// of position i + 1, key y[k] * 256 + j. Counting into a table of every key
// reads the block in order, but sets up and walks 65536 counters whatever
// its length.
void mark_groups_by_pair_table(const uint8_t* y, uint32_t n, const uint32_t* bucket_start, GroupMarks& marks) {
    auto pair_counts = allocate_array<uint32_t>(PAIR_KEYS, "the inverse sort counters");
    uint32_t* const counts = pair_counts.get();
    for (unsigned j = 0; j < 256; ++j) {
        const uint32_t end = j == 255 ? n : bucket_start[j + 1];
        uint32_t in_bucket[256] = {};
        add_byte_counts(y + bucket_start[j], end - bucket_start[j], in_bucket);
        for (unsigned c = 0; c < 256; ++c) counts[c << 8 | j] = in_bucket[c];
    }
    uint32_t a = 0;
    for (uint32_t m = 0; m < PAIR_KEYS; ++m) {
        const uint32_t end = a + counts[m];
        for (uint32_t l = a; l < end; ++l) marks.row(l, a);
        a = end;
    }
}

// The same groups from each row's second context byte, in work and storage
// that grow with the block alone. The rows k with y[k] = c, taken in order,
// have ascending buckets j, and each gives the second byte of one row of
// bucket c, whose rows ascend by second byte too: laying the j out in turn
// from the bucket's start gives every row's second byte. A group starts at
// its bucket's start or where the second byte changes. `second` holds n bytes.
void mark_groups_by_row_order(const uint8_t* y, uint32_t n, const uint32_t* bucket_start, uint8_t* second,
                              GroupMarks& marks) {
    uint32_t next[256];
    std::memcpy(next, bucket_start, sizeof next);
    uint32_t k = 0;
    for (unsigned j = 0; j < 256; ++j) {
        const uint32_t end = j == 255 ? n : bucket_start[j + 1];
        for (; k < end; ++k) second[next[y[k]]++] = static_cast<uint8_t>(j);
    }
    for (unsigned u = 0; u < 256; ++u) {
        const uint32_t begin = bucket_start[u];
        const uint32_t end = u == 255 ? n : bucket_start[u + 1];
        uint32_t a = begin;
        for (uint32_t l = begin; l < end; ++l) {
            if (second[l] != second[a]) a = l;
            marks.row(l, a);
        }
    }
}

}  // namespace

InverseSort::InverseSort(uint8_t* block, uint32_t n, uint32_t primary, uint32_t row_order_most) {
    if (n > MAX_SORT_BLOCK) throw_damaged("a sort block longer than 2^27 bytes");
    if (primary >= n) throw_damaged("the primary index of a sort block lies beyond the block");

    const uint8_t* const y = block;

    // Bucket starts: row k lies in the bucket of c exactly when x[i_k - 1] = c.
    uint32_t bucket_start[256];
    {
        uint32_t freq[256] = {};
        add_byte_counts(y, n, freq);
        uint32_t sum = 0;
        for (unsigned c = 0; c < 256; ++c) {
            bucket_start[c] = sum;
            sum += freq[c];
        }
    }

    auto group_bits = allocate_array<uint8_t>(size_t{n} / 8 + 1, "the inverse sort group marks");
    // One 5-byte record per row: its link word, then its byte, so that the
    // walk's one random access per step fetches both.
    walk_ = std::make_unique<Walk>(block, n, primary);
    RowRecords& rows = walk_->rows;
    uint8_t* const group_start_bits = group_bits.get();

    std::memset(group_start_bits, 0, size_t{n} / 8 + 1);
    GroupMarks marks(y, bucket_start, group_start_bits);
    // The records are written only after the marks, so they can hold the
    // second bytes meanwhile.
    if (n <= row_order_most)
        mark_groups_by_row_order(y, n, bucket_start, rows.data(), marks);
    else
        mark_groups_by_pair_table(y, n, bucket_start, marks);

    // Link words. Within a three-byte group, the first row holding c (its
    // head) gets the first row of its target group, which it then hands out
    // one by one; every later row holding c names the head instead. Every
    // value stored is below n, with or without the head flag.
    {
        uint32_t target[256];
        uint32_t head_plus_one[256];  // 0: c has no head yet
        for (unsigned c = 0; c < 256; ++c) {
            target[c] = bucket_start[c];
            head_plus_one[c] = 0;
        }
        // At its eighth row a head's counter moves to a shared slot, which
        // its rows (the seven before included) then name: the walk reads the
        // counters of the heads that hand out many rows from a small dense
        // table that stays in cache, rather than each from a row of its own.
        // A head of fewer rows keeps its counter, which its own step reads
        // from the row the walk has just fetched.
        constexpr uint32_t SHARED_FROM = 8;
        uint32_t* const counters = rows.counters();
        const uint32_t slots = counter_slots(n);
        uint32_t used = 0;
        uint32_t rows_of_head[256];  // rows of c's current head so far
        uint32_t earlier[256][SHARED_FROM - 2];  // its second to seventh rows
        for (unsigned c = 0; c < 256; ++c) rows_of_head[c] = 0;
        uint32_t g = 0;
        for (uint32_t d = 0; d < n; ++d) {
            const uint8_t c = y[d];
            // Selects rather than branches: both outcomes are common in text.
            g = ((group_start_bits[d >> 3] >> (d & 7)) & 1) ? d : g;
            const uint32_t h = head_plus_one[c];
            const bool repeat = g < h;
            uint32_t link = target[c];
            if (repeat) {
                const uint32_t k = ++rows_of_head[c];
                const uint32_t head_link = rows.link(h - 1);
                if (head_link & LINK_TO_SLOT) {
                    link = head_link;
                } else if (k < SHARED_FROM) {
                    earlier[c][k - 2] = d;
                    link = (h - 1) | LINK_TO_HEAD;
                } else if (used < slots) {
                    counters[used] = head_link;
                    link = used | LINK_TO_HEAD | LINK_TO_SLOT;
                    ++used;
                    rows.set_link(h - 1, link);
                    for (uint32_t e : earlier[c]) rows.set_link(e, link);
                } else {
                    link = (h - 1) | LINK_TO_HEAD;
                }
            } else {
                rows_of_head[c] = 1;
            }
            rows.set(d, link, c);
            head_plus_one[c] = repeat ? h : d + 1;
            ++target[c];
        }
    }
    group_bits.reset();

    // The walk starts at the row of position n-1, whose successor is the row
    // of position 0.
    walk_->cur = primary;
    walk_->link = rows.link(primary);
}

InverseSort::~InverseSort() = default;

uint32_t InverseSort::walked() const { return walk_->done; }

bool InverseSort::walk(uint32_t steps) {
    Walk& w = *walk_;
    if (w.damage) throw_damaged(w.damage);
    const uint32_t n = w.n;
    const uint32_t end = n - w.done > steps ? w.done + steps : n;
    Cursor c{w.rows.data(), w.rows.counters(), w.block, n, w.cur, w.link, w.done};
    bool intact = true;
    while (c.done < end && (intact = walk_step(c))) {
    }
    w.cur = c.cur;
    w.link = c.link;
    w.done = c.done;
    if (!intact) throw_damaged(WALK_LEAVES);
    if (c.done < n) return false;
    // The last position is the row the walk started from.
    if (c.cur != w.primary) throw_damaged(WALK_OPEN);
    return true;
}

bool InverseSort::walk_together(std::span<InverseSort* const> sorts, uint32_t steps) {
    constexpr unsigned MOST = 4;  // walks in one loop; more go in further loops
    bool walking = false;
    for (size_t first = 0; first < sorts.size(); first += MOST) {
        Walk* walks[MOST];
        Cursor cursors[MOST];
        uint32_t ends[MOST];
        unsigned k = 0;
        for (size_t i = first; i < sorts.size() && i < first + MOST; ++i) {
            Walk& w = *sorts[i]->walk_;
            if (w.damage || w.done == w.n || steps == 0) continue;
            walks[k] = &w;
            cursors[k] = Cursor{w.rows.data(), w.rows.counters(), w.block, w.n, w.cur, w.link, w.done};
            ends[k] = w.n - w.done > steps ? w.done + steps : w.n;
            ++k;
        }
        while (k > 0) {
            uint32_t count = UINT32_MAX;
            for (unsigned j = 0; j < k; ++j)
                if (ends[j] - cursors[j].done < count) count = ends[j] - cursors[j].done;
            int failed = -1;
            switch (k) {
                case 1: failed = walk_in_lock_step<1>(cursors, count); break;
                case 2: failed = walk_in_lock_step<2>(cursors, count); break;
                case 3: failed = walk_in_lock_step<3>(cursors, count); break;
                default: failed = walk_in_lock_step<4>(cursors, count); break;
            }
            // Walks that met damage or their end leave the loop.
            unsigned kept = 0;
            for (unsigned j = 0; j < k; ++j) {
                Walk& w = *walks[j];
                w.cur = cursors[j].cur;
                w.link = cursors[j].link;
                w.done = cursors[j].done;
                if (static_cast<int>(j) == failed) {
                    w.damage = WALK_LEAVES;
                    continue;
                }
                if (w.done == ends[j]) {
                    walking = walking || w.done < w.n;
                    continue;
                }
                walks[kept] = walks[j];
                cursors[kept] = cursors[j];
                ends[kept] = ends[j];
                ++kept;
            }
            k = kept;
        }
    }
    if (steps == 0)
        for (InverseSort* sort : sorts) walking = walking || (!sort->walk_->damage && sort->walk_->done < sort->walk_->n);
    return walking;
}

void sort_inverse(uint8_t* block, uint32_t n, uint32_t primary) {
    InverseSort sort(block, n, primary);
    sort.walk(n);
}

}  // namespace quelm
