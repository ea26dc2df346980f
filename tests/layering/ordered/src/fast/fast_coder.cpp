#include "coding/range_coder.hpp"
