#include "container/codec.hpp"

#include <cstring>
#include <new>
#include <string>

#include "blocksort/block_sort_driver.hpp"
#include "coding/error.hpp"
#include "coding/range_coder.hpp"
#include "container/run_parameters.hpp"
#include "fast/fast_coder.hpp"

namespace quelm {

namespace {

// Counts what passes through, for the run report.
class CountingSink final : public ByteSink {
public:
    explicit CountingSink(ByteSink& inner) : inner_(inner) {}
    void write(const uint8_t* data, size_t n) override {
        inner_.write(data, n);
        count += n;
    }
    uint64_t count = 0;

private:
    ByteSink& inner_;
};

// Gives back the detection window first, then the rest of the input, so the
// input never has to be rewound (it may be a pipe).
class WindowedSource final : public ByteSource {
public:
    WindowedSource(const uint8_t* window, size_t size, ByteSource& rest) : window_(window), size_(size), rest_(rest) {}
    size_t read(uint8_t* out, size_t n) override {
        size_t got = 0;
        if (pos_ < size_) {
            got = n < size_ - pos_ ? n : size_ - pos_;
            std::memcpy(out, window_ + pos_, got);
            pos_ += got;
        }
        if (got < n) {
            const size_t more = rest_.read(out + got, n - got);
            got += more;
        }
        count += got;
        return got;
    }
    uint64_t count = 0;

private:
    const uint8_t* window_;
    size_t size_;
    size_t pos_ = 0;
    ByteSource& rest_;
};

void allocate_chunk_buffer(RunParameters& run) {
    const uint32_t need = (run.total_length < run.chunk_size ? run.total_length : run.chunk_size) + 4;
    run.chunk_buffer.reset(new (std::nothrow) uint8_t[need]);
    if (!run.chunk_buffer)
        throw Error(ErrorKind::Memory, "cannot allocate the chunk buffer of " + std::to_string(need) + " bytes");
}

void set_model_size(RunParameters& run, uint32_t model_size) {
    run.model_size = static_cast<uint8_t>(model_size);
    run.chunk_size = chunk_size_for(model_size);
    run.sort_block_size = sort_block_size_for(model_size);
}

}  // namespace

CodecResult compress_stream(ByteSource& in, uint64_t length, ByteSink& out, uint32_t model_size,
                            const DetectionNotice& notice) {
    if (length > 0xFFFFFFFFull)
        throw Error(ErrorKind::TooLarge, "input of " + std::to_string(length) +
                                             " bytes is too large: the format holds at most 4294967295 bytes");
    if (model_size < 1 || model_size > 10) throw Error(ErrorKind::Refused, "model size must be 1 to 10");

    CountingSink sink(out);
    RunParameters run;
    run.total_length = static_cast<uint32_t>(length);
    set_model_size(run, model_size);

    ContainerHeader header;
    header.total_length = run.total_length;
    header.model_size = run.model_size;
    uint8_t head[HEADER_SIZE];
    write_header_start(header, head);
    sink.write(head, 5);

    uint8_t window[DETECT_WINDOW] = {};
    const size_t window_size = read_fully(in, window, length < DETECT_WINDOW ? length : DETECT_WINDOW);
    if (window_size != (length < DETECT_WINDOW ? length : DETECT_WINDOW))
        throw Error(ErrorKind::Io, "input ended before its measured length (did it change during the run?)");
    const Detection detection = detect_file_type(window);
    header.filter_mode = detection.filter_mode;
    header.channel_count = detection.channel_count;
    header.sample_width = detection.sample_width;
    run.filter_mode = header.filter_mode;
    run.channel_count = header.channel_count;
    run.sample_width = header.sample_width;
    if (notice) notice(detection);
    write_header_end(header, head + 5);
    sink.write(head + 5, 6);

    WindowedSource source(window, window_size, in);
    if (run.total_length != 0) {
        allocate_chunk_buffer(run);
        run.input = &source;
        run.output = &sink;
        RangeEncoder rc(sink);
        if (run.filter_mode == FILTER_FAST)
            fast_compress(run, rc);
        else
            block_sort_compress(run, rc);
        if (rc.underflow)
            throw Error(ErrorKind::Refused, "the coded stream cannot represent this input (range underflow)");
    }
    return {source.count, sink.count};
}

CodecResult decompress_stream(ByteSource& in, ByteSink& out) {
    CountingSink sink(out);
    uint8_t head[HEADER_SIZE];
    if (read_fully(in, head, HEADER_SIZE) != HEADER_SIZE) throw_damaged("the file is shorter than its 11-byte header");
    const ContainerHeader header = parse_header(head);
    validate_header(header);

    RunParameters run;
    run.total_length = header.total_length;
    set_model_size(run, header.model_size);
    run.filter_mode = header.filter_mode;
    run.channel_count = header.channel_count;
    run.sample_width = header.sample_width;
    uint64_t consumed = HEADER_SIZE;
    if (run.total_length != 0) {
        allocate_chunk_buffer(run);
        run.input = &in;
        run.output = &sink;
        RangeDecoder rc(in);
        if (run.filter_mode == FILTER_FAST)
            fast_decompress(run, rc);
        else
            block_sort_decompress(run, rc);
        consumed += rc.bytes_consumed();
    }
    return {consumed, sink.count};
}

}  // namespace quelm
