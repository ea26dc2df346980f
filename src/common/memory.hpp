// Checked allocation of working storage: a failure says how much was asked
// for and what for, instead of ending the process.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string>

#include "common/error.hpp"

namespace quelm {

// Uninitialised storage for `count` elements of T.
template <typename T>
std::unique_ptr<T[]> allocate_array(size_t count, const std::string& what) {
    T* p = new (std::nothrow) T[count];
    if (p == nullptr) throw_out_of_memory(count * sizeof(T), what);
    return std::unique_ptr<T[]>(p);
}

}  // namespace quelm
