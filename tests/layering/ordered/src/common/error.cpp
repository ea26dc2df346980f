#include "common/error.hpp"
#include "table.inc"
