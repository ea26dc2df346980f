#include "dictionary/phrases.cpp"
#include "filters/delta_filter.hpp"
#include "fast/fast_coder.cpp"
