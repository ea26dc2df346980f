// The runs of the library's interface that the streams share with the
// buffer and file functions (container/library.cpp).
#pragma once


#include "common/byte_stream.hpp"
#include "container/codec.hpp"
#include "quelm/quelm.hpp"

namespace quelm {

Result public_result(const CodecResult& r);

// Throws the Refused failure for a model size outside 1 to 10.
void check_model_size(const Options& options);

// Restores from a source, with the progress counted as the options ask;
// `members_at_once` as in RestoreOptions.
CodecResult restore_input(ByteSource& in, ByteSink& out, const Options& options, bool members_at_once = true);

}  // namespace quelm
