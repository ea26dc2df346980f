// The parts of the C interface that its tests reach directly: how a failure
// becomes a status and a message, and how texts are fitted into the result.
#pragma once

#include <cstddef>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quelm/failure.hpp"
#include "quelm/quelm.h"

namespace quelm::c_layer {

// A bad argument from the caller: a null pointer, a model size outside 1 to
// 10, options of an unknown size.
class InvalidArgument : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

quelm_status status_of(FailureKind kind) noexcept;

// Copies `text` into `buffer` of `capacity` bytes, cut where it does not fit
// (never inside a UTF-8 sequence) and always NUL-terminated.
void copy_text(char* buffer, size_t capacity, std::string_view text) noexcept;

// `lines` one a line into `buffer` of `capacity` bytes, cut where they do not
// fit and always NUL-terminated.
void join_lines(char* buffer, size_t capacity, const std::vector<std::string>& lines) noexcept;

// Empties `result` (which may be null) before a run.
void clear_result(quelm_result* result) noexcept;

// Returns `status`, with `prefix` and `text` as the result's message.
quelm_status failed(quelm_result* result, quelm_status status, std::string_view prefix,
                    std::string_view text) noexcept;

// Runs `run`, turning whatever it throws into a status and the result's message.
template <typename Run>
quelm_status guarded(quelm_result* result, Run&& run) noexcept {
    try {
        run();
        return QUELM_OK;
    } catch (const Failure& f) {
        return failed(result, status_of(f.kind()), {}, f.what());
    } catch (const InvalidArgument& e) {
        return failed(result, QUELM_INVALID_ARGUMENT, {}, e.what());
    } catch (const std::bad_alloc&) {
        return failed(result, QUELM_MEMORY, {}, "out of memory");
    } catch (const std::exception& e) {
        return failed(result, QUELM_INTERNAL, "internal error: ", e.what());
    } catch (...) {
        return failed(result, QUELM_INTERNAL, {}, "internal error: an unknown exception");
    }
}

}  // namespace quelm::c_layer
