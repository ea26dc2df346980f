// Arbitrary bytes listed as a compressed file: the scan of headers and check
// values must end in a listing or a Failure, never read outside its buffer;
// and data that restores must list with the members that restoring found.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/byte_stream.hpp"
#include "common/error.hpp"
#include "container/codec.hpp"
#include "container/container_header.hpp"
#include "container/member_scan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!in) return 0;
    bool listed = false;
    quelm::Listing listing;
    try {
        listing = quelm::scan_members(in, "fuzz");
        listed = true;
    } catch (const quelm::Failure&) {
    }
    std::fclose(in);

    // Restoring costs time with large model sizes and lengths; only small ones are compared.
    if (size >= quelm::HEADER_SIZE) {
        const quelm::ContainerHeader h = quelm::parse_header(data);
        if (h.model_size > 2 || h.total_length > (1u << 20)) return 0;
    }
    quelm::MemorySource source(data, size);
    quelm::MemorySink out;
    quelm::CodecResult restored;
    try {
        restored = quelm::restore_stream(source, out);
    } catch (const quelm::Failure&) {
        return 0;
    }
    if (!listed || listing.members != restored.members) std::abort();
    return 0;
}
