#include "fast/fast_coder.hpp"
