// quelm._quelm.Compressor and Decompressor: the library's CompressStream and
// RestoreStream for Python, in the shape of bz2's BZ2Compressor and
// BZ2Decompressor. Each object has a lock of its own, taken with the GIL
// released, so that two Python threads sharing one object take turns
// while other threads run.
#include <pybind11/pybind11.h>

#include <algorithm>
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

class Decompressor {
public:
    explicit Decompressor(int threads) : stream_(checked_options(MIN_MODEL_SIZE, threads)) {}

    py::bytes decompress(const py::object& data, Py_ssize_t max_length) {
        PinnedBuffer given(data);
        std::vector<uint8_t> out;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard hold(lock_);
            if (eof_) throw py::value_error("the data has ended: no more compressed data is taken");
            run(given.bytes(), out, limit_of(max_length), false);
        }
        return to_bytes(out);
    }

    py::bytes finish(Py_ssize_t max_length) {
        std::vector<uint8_t> out;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard hold(lock_);
            if (!eof_) run({}, out, limit_of(max_length), true);
        }
        return to_bytes(out);
    }

    bool eof() const { return eof_; }
    bool needs_input() const { return needs_input_; }
    py::bytes unused_data() const { return py::bytes(); }
    uint64_t members() const { return stream_.result().members; }

private:
    // Takes what is pending and then `given`, keeping what the stream did not take.
    void run(std::span<const uint8_t> given, std::vector<uint8_t>& out, size_t limit, bool end) {
        if (!pending_.empty()) {
            pending_.insert(pending_.end(), given.begin(), given.end());
            given = {};
        }
        std::span<const uint8_t> in = pending_.empty() ? given : std::span<const uint8_t>(pending_);
        bool room_left = false;
        eof_ = code_into(stream_, in, out, limit, end, room_left);
        std::vector<uint8_t> rest(in.begin(), in.end());
        pending_.swap(rest);
        needs_input_ = !eof_ && room_left && pending_.empty();
    }

    std::mutex lock_;
    RestoreStream stream_;
    std::vector<uint8_t> pending_;  // compressed bytes given but not yet taken by the stream
    bool eof_ = false;
    bool needs_input_ = true;
};

class Compressor {
public:
    Compressor(int model, int threads) : stream_(checked_options(model, threads)) {}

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
        std::vector<uint8_t> out;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard hold(lock_);
            finishing_ = true;
            std::span<const uint8_t> none;
            bool room_left = false;
            if (!stream_.ended()) code_into(stream_, none, out, limit_of(max_length), true, room_left);
        }
        return to_bytes(out);
    }

    bool eof() const { return stream_.ended(); }

private:
    std::mutex lock_;
    CompressStream stream_;
    bool finishing_ = false;
};

}  // namespace

void register_streams(py::module_& m) {
    py::class_<Decompressor>(m, "Decompressor",
                             "Restores compressed data given in pieces; see quelm.Decompressor.")
        .def(py::init<int>(), py::arg("threads") = 0)
        .def("decompress", &Decompressor::decompress, py::arg("data"), py::arg("max_length") = -1,
             "Takes compressed bytes and returns the restored bytes that are ready (at most max_length).")
        .def("finish", &Decompressor::finish, py::arg("max_length") = -1,
             "Says that the compressed data has ended and returns what remains (at most max_length).")
        .def_property_readonly("eof", &Decompressor::eof, "True once the data has ended and every check passed.")
        .def_property_readonly("needs_input", &Decompressor::needs_input,
                               "False while restored bytes may be waiting for a call without new data.")
        .def_property_readonly("unused_data", &Decompressor::unused_data, "Always b\"\": members run on.")
        .def_property_readonly("members", &Decompressor::members, "Members restored so far.");
    py::class_<Compressor>(m, "Compressor", "Compresses data given in pieces; see quelm.Compressor.")
        .def(py::init<int, int>(), py::arg("model") = 5, py::arg("threads") = 0)
        .def("compress", &Compressor::compress, py::arg("data"),
             "Takes bytes to compress and returns the compressed bytes that are ready.")
        .def("flush", &Compressor::flush, py::arg("max_length") = -1,
             "Ends the data and returns the compressed bytes that remain (at most max_length).")
        .def_property_readonly("eof", &Compressor::eof, "True once flush() has handed out the last byte.");
}

}  // namespace quelm::python
