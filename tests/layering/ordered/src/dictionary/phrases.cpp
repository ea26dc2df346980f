#include "coding/range_coder.hpp"
#include "common/error.hpp"
