#include "run/pool.cpp"
#include "../common/error.hpp"
#include "quelm/quelm.hpp"
