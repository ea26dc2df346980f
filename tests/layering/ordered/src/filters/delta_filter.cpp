#include "coding/range_coder.hpp"
#include "delta_filter.hpp"
