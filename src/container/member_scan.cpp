#include "container/member_scan.hpp"

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <vector>

#include "common/error.hpp"
#include "container/codec.hpp"
#include "container/file_stream.hpp"

namespace quelm {

InputKind input_kind(const Detection& d) {
    const FilterModeRow& mode = filter_mode_row(d.filter_mode);
    InputKind kind;
    kind.fast_coder = mode.fast_coder;
    kind.filter = mode.public_filter;
    kind.channels = d.channel_count;
    kind.sample_width = d.sample_width;
    kind.wave_audio = d.wave_audio;
    kind.wave_bits = d.wave_bits;
    kind.wave_channels = d.wave_channels;
    return kind;
}

InputKind kind_of_header(const ContainerHeader& h) {
    Detection d;
    d.filter_mode = h.filter_mode;
    d.channel_count = h.channel_count;
    d.sample_width = h.sample_width;
    // The header marks RIFF audio but keeps no bit depth.
    d.wave_audio = filter_mode_row(h.filter_mode).wave_audio;
    d.wave_channels = h.channel_count;
    return input_kind(d);
}

namespace {

std::string counted_bytes(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// Bytes read at a time; the window holds about one block.
constexpr size_t READ_BLOCK = size_t{1} << 20;
// The decoder starts by reading five bytes, and the encoder's flush writes
// at least as many: no coded stream is shorter.
constexpr uint64_t MIN_STREAM = 5;

// The file read forward once. Bytes from the floor on stay in the window
// until the floor moves past them, so a look ahead never loses what lies
// behind it; bytes before the floor are dropped when the next block comes.
class ScanWindow {
public:
    ScanWindow(std::FILE* in, const std::string& name) : in_(in), name_(name), base_(ftello(in)) {}

    // Whether bytes [at, at + n) can be read, reading on as needed; false
    // when the file ends first. `at` may not lie before the floor.
    bool have(uint64_t at, uint64_t n) {
        while (end() < at + n)
            if (!grow()) return false;
        return true;
    }
    // Reads the next block; false at the end of the file.
    bool grow() {
        if (at_end_) return false;
        const size_t drop = static_cast<size_t>(std::min<uint64_t>(floor_ - start_, bytes_.size()));
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(drop));
        start_ += drop;
        const size_t old = bytes_.size();
        bytes_.resize(old + READ_BLOCK);
        const size_t got = read_stream(in_, name_, bytes_.data() + old, READ_BLOCK);
        bytes_.resize(old + got);
        if (got == 0) at_end_ = true;
        return got != 0;
    }
    // Valid until the next have() or grow().
    const uint8_t* at(uint64_t offset) const { return bytes_.data() + (offset - start_); }
    // One past the last byte read.
    uint64_t end() const { return start_ + bytes_.size(); }
    // Bytes before `offset` are no longer needed.
    void release(uint64_t offset) { floor_ = std::max(floor_, offset); }
    bool can_seek() const { return base_ >= 0; }
    // Reads on from `offset` again, which may lie behind the window.
    void seek(uint64_t offset) {
        if (base_ < 0 || fseeko(in_, base_ + static_cast<off_t>(offset), SEEK_SET) != 0) throw_io(name_, errno);
        bytes_.clear();
        start_ = floor_ = offset;
        at_end_ = false;
    }

private:
    std::FILE* in_;
    const std::string& name_;
    std::vector<uint8_t> bytes_;
    off_t base_;          // where the file was when the scan began
    uint64_t start_ = 0;  // offset of bytes_[0] from there
    uint64_t floor_ = 0;
    bool at_end_ = false;
};

// Where a byte value next occurs from some offset on. Once found, the hit
// is kept until the scan passes it; not found, the search goes on from
// where it stopped when the window has grown.
class ByteSearch {
public:
    explicit ByteSearch(uint8_t value) : value_(value) {}

    // The first offset at or after `from` that holds the value, or
    // NOT_FOUND if none does in what the window holds.
    uint64_t next(const ScanWindow& w, uint64_t from) {
        if (next_ < from) next_ = from, found_ = false;
        if (!found_ && next_ < w.end()) {
            const uint8_t* base = w.at(next_);
            const void* hit = std::memchr(base, value_, static_cast<size_t>(w.end() - next_));
            found_ = hit != nullptr;
            next_ = found_ ? next_ + static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - base) : w.end();
        }
        return found_ ? next_ : NOT_FOUND;
    }
    static constexpr uint64_t NOT_FOUND = UINT64_MAX;

private:
    uint8_t value_;
    uint64_t next_ = 0;
    bool found_ = false;
};

// Whether a header at `at` could start a member that follows one without
// a check value: a header a compressor writes, and then the first byte of
// a coded stream, or nothing for an empty member. At a random position this holds with a chance below 2^-46.
bool starts_member(ScanWindow& w, uint64_t at) {
    if (!w.have(at, HEADER_SIZE)) return false;
    const ContainerHeader h = parse_header(w.at(at));
    if (!header_is_valid(h)) return false;
    if (h.total_length == 0) return true;
    return w.have(at, HEADER_SIZE + 1) && w.at(at)[HEADER_SIZE] == 0;
}

struct MemberEnd {
    uint64_t next = 0;       // offset of the next member's header, or the end of the file
    bool trailer = false;    // the member ends with a check value
    bool doubtful = false;   // no check value ends it, but its data holds one's magic followed by bytes
                             // that form no header: the member may be damaged after a check value
};

// Finds where the member whose coded stream starts at `stream` ends. Its
// stream has no stated length, so the first check value at or after the
// shortest stream that is followed by the end of the file or by a valid
// header ends it (magic and header at a random position: chance 2^-70);
// else the first header that starts a member; else the end of the file.
// Check values go first because coded data is not random: its runs of zero
// bytes after a byte of 1 to 10 look like the header of a member of filter
// mode 0 and the first byte of its stream, in real data about once in 30 MB.
// So a header ends a member only where no check value follows: then the
// scan has read on to the end of the file and goes back to it. A member
// without a check value followed by one with one is listed as one member;
// only restoring tells them apart.
// `no_check_from`: no check value follows this offset (the end of the file
// until a scan finds out more), so headers after it end members at once.
MemberEnd find_member_end(ScanWindow& w, uint64_t stream, uint64_t& no_check_from) {
    if (!w.have(stream, MIN_STREAM)) throw_damaged("the file ends inside the coded data: it is cut short");
    MemberEnd end;
    ByteSearch magic(TRAILER_MAGIC[0]);
    // Every header that may start a member has zeros in the top three bytes of
    // its channel count: searching for the last of them finds every candidate.
    constexpr uint64_t ZERO_AT = 9;
    ByteSearch zero(0);
    uint64_t header_at = ByteSearch::NOT_FOUND;  // the first header that starts a member
    for (uint64_t p = stream + MIN_STREAM;;) {  // no candidate lies before p
        w.release(p);
        const uint64_t m = magic.next(w, p);
        const uint64_t z = zero.next(w, p + ZERO_AT);
        const bool header_seen = z != ByteSearch::NOT_FOUND;
        const uint64_t c = std::min(m, header_seen ? z - ZERO_AT : ByteSearch::NOT_FOUND);
        // A header candidate before c may have its zero beyond the window:
        // read on until the window holds it, so candidates come in order.
        if (!header_seen && (c == ByteSearch::NOT_FOUND || c + ZERO_AT >= w.end()) && w.grow()) continue;
        if (c == ByteSearch::NOT_FOUND) {
            // The whole file has been read, and no check value ends the member.
            no_check_from = std::min(no_check_from, stream);
            if (header_at != ByteSearch::NOT_FOUND) {
                end.next = header_at;
                w.seek(header_at);
                return end;
            }
            end.next = w.end();
            return end;
        }
        if (c == m && w.have(c, 4) && std::memcmp(w.at(c), TRAILER_MAGIC, 4) == 0) {
            if (!w.have(c, TRAILER_SIZE)) throw_damaged("the file ends inside a check value: it is cut short");
            const uint64_t after = c + TRAILER_SIZE;
            if (!w.have(after, HEADER_SIZE)) {
                const uint64_t left = w.end() - after;
                if (left != 0)
                    throw_damaged("the file ends " + counted_bytes(left) +
                                  " after a check value, too few for another header");
                end.next = after;
                end.trailer = true;
                return end;
            }
            if (header_is_valid(parse_header(w.at(after)))) {
                end.next = after;
                end.trailer = true;
                return end;
            }
            // What lies past a header that may start the next member is not this one's.
            if (header_at == ByteSearch::NOT_FOUND) end.doubtful = true;
        }
        // The model size byte, already in the window, rules out most zeros at once.
        if (header_at == ByteSearch::NOT_FOUND && header_seen && c == z - ZERO_AT &&
            model_size_in_range(w.at(c)[4]) && starts_member(w, c)) {
            // A file that cannot be read again takes the header as it comes.
            if (c >= no_check_from || !w.can_seek()) {
                end.next = c;
                return end;
            }
            header_at = c;
        }
        p = c + 1;
    }
}

// A member after the first follows an empty one here: its bytes must form a header.
ContainerHeader next_header(ScanWindow& w, uint64_t at) {
    if (!w.have(at, HEADER_SIZE))
        throw_damaged("the file ends " + counted_bytes(w.end() - at) +
                      " after the compressed data, too few for another header");
    const ContainerHeader h = parse_header(w.at(at));
    validate_following_header(h);
    return h;
}

Listing::Checks weaker(Listing::Checks a, Listing::Checks b) { return a > b ? a : b; }

}  // namespace

// Members follow one another without gaps: a member ends at its check value,
// or where find_member_end sees a member start, or at the end of the file.
Listing scan_members(std::FILE* in, const std::string& name, std::vector<Listing::Member>* each) {
    ScanWindow w(in, name);
    Listing listing;
    if (each) each->clear();
    uint64_t member = 0;  // offset of the member's header
    uint64_t no_check_from = UINT64_MAX;
    for (;;) {
        w.release(member);
        ContainerHeader header;
        if (listing.members == 0) {
            const bool whole = w.have(member, HEADER_SIZE);
            header = first_header(w.at(member), whole ? HEADER_SIZE : static_cast<size_t>(w.end() - member));
            listing.model_size = header.model_size;
            listing.kind = kind_of_header(header);
        } else {
            header = next_header(w, member);
        }
        ++listing.members;
        listing.original += header.total_length;
        const uint64_t stream = member + HEADER_SIZE;
        const uint64_t start = member;
        Listing::Checks own = Listing::Checks::All;
        if (header.total_length == 0) {
            member = stream;  // the header alone
        } else {
            if (!w.have(stream, 1))
                throw_damaged("the file ends after a header, before any coded data: it is cut short");
            if (*w.at(stream) != 0) throw_damaged("the coded stream does not start with 0");
            const MemberEnd end = find_member_end(w, stream, no_check_from);
            if (!end.trailer) own = end.doubtful ? Listing::Checks::Unknown : Listing::Checks::Missing;
            listing.checks = weaker(listing.checks, own);
            member = end.next;
        }
        if (each) {
            Listing::Member m;
            m.offset = start;
            m.compressed = member - start;
            m.original = header.total_length;
            m.model_size = header.model_size;
            m.kind = kind_of_header(header);
            m.check = own;
            each->push_back(m);
        }
        if (!w.have(member, 1)) break;
    }
    return listing;
}

}  // namespace quelm
