// quelm._quelm.Compressor and Decompressor: the library's CompressStream and
// RestoreStream for Python, in the shape of bz2's BZ2Compressor and
// BZ2Decompressor. Each object has a lock of its own, taken with the GIL
// released, so that two Python threads sharing one object take turns
// while other threads run.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "module_common.hpp"
#include "quelm/stream.hpp"

namespace py = pybind11;

namespace quelm::python {

namespace {

// The first room given to restored or compressed bytes when the caller sets
// no limit; it doubles while the stream fills it.
constexpr size_t kFirstRoom = size_t{64} << 10;

// Runs `stream.code` on `in` with room for at most `limit` bytes (SIZE_MAX:
// as many as it gives), appending to `out`. Returns whether the stream
// ended; `room_left` says whether it stopped with room to spare (all of
// `in` taken and nothing more ready, or the end).
template <class Stream>
bool code_into(Stream& stream, std::span<const uint8_t>& in, std::vector<uint8_t>& out, size_t limit, bool end,
               bool& room_left) {
    for (;;) {
        const size_t room = std::min(limit - out.size(), std::max(kFirstRoom, out.size()));
        if (room == 0) {
            room_left = false;
            return stream.ended();
        }
        const size_t used = out.size();
        out.resize(used + room);
        std::span<uint8_t> window(out.data() + used, room);
        const bool ended = stream.code(in, window, end);
        out.resize(out.size() - window.size());
        if (ended || !window.empty()) {
            room_left = true;
            return ended;
        }
    }
}

size_t limit_of(Py_ssize_t max_length) {
    return max_length < 0 ? SIZE_MAX : static_cast<size_t>(max_length);
}

// Up to this limit the bytes object is made at its full size before coding
// and the stream writes into it (one copy fewer than through a vector);
// above it, or with no limit, the output grows as it comes.
constexpr size_t kMostMadeUpFront = size_t{16} << 20;

// Where a call's output goes: a bytes object of the limit's size made with
// the GIL held and filled with it released (no other thread can see it
// yet), or a vector. bytes() cuts the object to what was filled.
class Output {
public:
    explicit Output(size_t limit) : limit_(limit) {
        if (limit > kMostMadeUpFront) return;
        made_ = py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(limit)));
        if (!made_) throw py::error_already_set();
    }

    // As code_into, into this output.
    template <class Stream>
    bool code(Stream& stream, std::span<const uint8_t>& in, bool end, bool& room_left) {
        if (!made_) return code_into(stream, in, grown_, limit_, end, room_left);
        auto* start = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(made_.ptr()));
        for (;;) {
            std::span<uint8_t> window(start + filled_, limit_ - filled_);
            if (window.empty()) {
                room_left = false;
                return stream.ended();
            }
            const bool ended = stream.code(in, window, end);
            filled_ = limit_ - window.size();
            if (ended || !window.empty()) {
                room_left = true;
                return ended;
            }
        }
    }

    py::bytes bytes() {
        if (!made_) return to_bytes(grown_);
        if (filled_ != limit_) {
            PyObject* object = made_.release().ptr();
            if (_PyBytes_Resize(&object, static_cast<Py_ssize_t>(filled_)) != 0) throw py::error_already_set();
            made_ = py::reinterpret_steal<py::object>(object);
        }
        return py::reinterpret_steal<py::bytes>(made_.release());
    }

private:
    size_t limit_;
    py::object made_;
    size_t filled_ = 0;
    std::vector<uint8_t> grown_;
};

class Decompressor {
public:
    explicit Decompressor(int threads) : stream_(checked_options(MIN_MODEL_SIZE, threads)) {}

    py::bytes decompress(const py::object& data, Py_ssize_t max_length) {
        PinnedBuffer given(data);
        Output out(limit_of(max_length));
        {
            py::gil_scoped_release unlocked;
            std::lock_guard hold(lock_);
            if (eof_) throw StreamEnded("End of stream already reached");
            run(given.bytes(), out, false);
        }
        return out.bytes();
    }

    py::bytes finish(Py_ssize_t max_length) {
        Output out(limit_of(max_length));
        bool ended_now = false;
        Result result;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard hold(lock_);
            if (!eof_) {
                run({}, out, true);
                ended_now = eof_;
                if (ended_now) result = stream_.result();
            }
        }
        if (ended_now) warn_if_unverified(result);
        return out.bytes();
    }

    bool eof() const { return eof_; }
    bool needs_input() const { return needs_input_; }
    py::bytes unused_data() const { return py::bytes(); }
    uint64_t members() {
        py::gil_scoped_release unlocked;
        std::lock_guard hold(lock_);
        return stream_.result().members;
    }

private:
    // Takes what is pending and then `given`, keeping what the stream did not
    // take. Pending bytes are used from the front (taken_ moves on), so that
    // many small outputs from one large piece copy it once, not once a call.
    void run(std::span<const uint8_t> given, Output& out, bool end) {
        const bool from_pending = taken_ < pending_.size();
        if (from_pending && !given.empty()) {
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken_));
            taken_ = 0;
            pending_.insert(pending_.end(), given.begin(), given.end());
        }
        std::span<const uint8_t> in = from_pending ? std::span<const uint8_t>(pending_).subspan(taken_) : given;
        bool room_left = false;
        eof_ = out.code(stream_, in, end, room_left);
        if (from_pending) {
            taken_ = pending_.size() - in.size();
        } else {
            pending_.assign(in.begin(), in.end());
            taken_ = 0;
        }
        needs_input_ = !eof_ && room_left && taken_ == pending_.size();
    }

    std::mutex lock_;
    RestoreStream stream_;
    std::vector<uint8_t> pending_;  // compressed bytes given, from taken_ on not yet taken by the stream
    size_t taken_ = 0;
    // Read by the properties without the lock, while a call may be running.
    std::atomic<bool> eof_ = false;
    std::atomic<bool> needs_input_ = true;
};

class Compressor {
public:
    Compressor(int model, int threads, bool any_length) : stream_(options_of(model, threads, any_length)) {}

    py::bytes compress(const py::object& data) {
        PinnedBuffer given(data);
        std::vector<uint8_t> out;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard hold(lock_);
            if (finishing_) throw py::value_error("the compressor was flushed: it takes no more data");
            std::span<const uint8_t> in = given.bytes();
            bool room_left = false;
            while (!in.empty()) code_into(stream_, in, out, SIZE_MAX, false, room_left);
        }
        return to_bytes(out);
    }

    py::bytes flush(Py_ssize_t max_length) {
        Output out(limit_of(max_length));
        {
            py::gil_scoped_release unlocked;
            std::lock_guard hold(lock_);
            finishing_ = true;
            std::span<const uint8_t> none;
            bool room_left = false;
            if (!stream_.ended()) ended_ = out.code(stream_, none, true, room_left);
        }
        return out.bytes();
    }

    bool eof() const { return ended_; }

private:
    static Options options_of(int model, int threads, bool any_length) {
        Options options = checked_options(model, threads);
        options.any_input = any_length;
        return options;
    }

    std::mutex lock_;
    CompressStream stream_;
    bool finishing_ = false;
    std::atomic<bool> ended_ = false;  // as eof_ of Decompressor
};

constexpr const char* kDecompressorDoc = R"(Decompressor(threads=0)

Restores compressed data given in pieces, as bz2.BZ2Decompressor does,
in memory bounded by the model size (restored bytes are kept only until
they are handed out).

Members run on: data of any number of concatenated members restores as
one, so ``unused_data`` is always b"" and bytes after the last member that
start no new one are damage (DamagedError). Since more members may follow
any piece, the end of the data is said with finish(): only then is the
last member checked and ``eof`` set. Restored bytes are unverified until
``eof``; a damaged or cut stream raises DamagedError from the call that
finds it, and the object then only raises again. Data of a member without
a check value restores, but finish() warns (quelm.UnverifiedWarning) as it
ends the data.

``threads``: threads to use in all, 0 for one per processor.)";

constexpr const char* kCompressorDoc = R"(Compressor(model=5, threads=0)

Compresses data given in pieces into one member, as bz2.BZ2Compressor
does; the result equals quelm.compress() of the data joined.

A member states its length before its data, so compress() keeps what it
is given (in memory up to half a chunk, then in a temporary file of
$TMPDIR) and returns b""; flush() compresses it all and returns the member.

``model``: 1 to 10 (chunks of 2**(model + 18) bytes); ``threads``: threads
to use in all, 0 for one per processor. Data of 4 GiB or more raises
TooLargeError, unless ``any_length`` is true: then it is written as several
members of less than 4 GiB each, which decompress() restores as one (shorter
data gives the same single member either way).)";

}  // namespace

void register_streams(py::module_& m) {
    py::class_<Decompressor>(m, "Decompressor", kDecompressorDoc)
        .def(py::init<int>(), py::arg("threads") = 0)
        .def("decompress", &Decompressor::decompress, py::arg("data"), py::arg("max_length") = -1,
             "decompress(data, max_length=-1) -> bytes\n\n"
             "Takes compressed bytes (any bytes-like object) and returns the restored bytes that are ready:\n"
             "all of them, or at most max_length when it is not negative. When max_length stops it,\n"
             "needs_input is False and a call with b\"\" returns more. EOFError after the end.")
        .def("finish", &Decompressor::finish, py::arg("max_length") = -1,
             "finish(max_length=-1) -> bytes\n\n"
             "Says that the compressed data has ended and returns the restored bytes that remain (at most\n"
             "max_length: call again until eof is True). Raises DamagedError when the data was cut short.")
        .def_property_readonly("eof", &Decompressor::eof,
                               "True once finish() has handed out the last byte and every check passed.")
        .def_property_readonly("needs_input", &Decompressor::needs_input,
                               "False when max_length stopped the last call: more restored bytes may be ready.")
        .def_property_readonly("unused_data", &Decompressor::unused_data,
                               "Always b\"\": bytes after a member are the next member or damage.")
        .def_property_readonly("members", &Decompressor::members, "Members restored so far.");
    py::class_<Compressor>(m, "Compressor", kCompressorDoc)
        .def(py::init<int, int, bool>(), py::arg("model") = 5, py::arg("threads") = 0, py::kw_only(),
             py::arg("any_length") = false)
        .def("compress", &Compressor::compress, py::arg("data"),
             "compress(data) -> bytes\n\n"
             "Takes bytes to compress (any bytes-like object) and returns the compressed bytes that are\n"
             "ready (b\"\": the member is written by flush()). ValueError after flush().")
        .def("flush", &Compressor::flush, py::arg("max_length") = -1,
             "flush(max_length=-1) -> bytes\n\n"
             "Ends the data and returns the compressed bytes that remain: all of them, or at most\n"
             "max_length (call again until eof is True).")
        .def_property_readonly("eof", &Compressor::eof, "True once flush() has handed out the last byte.");
}

}  // namespace quelm::python
