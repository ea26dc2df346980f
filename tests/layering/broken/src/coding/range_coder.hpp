#pragma once
#include "common/error.hpp"
#include "container/codec.hpp"
