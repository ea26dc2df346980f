#include "container/codec.cpp"
#include "quelm/quelm.h"
