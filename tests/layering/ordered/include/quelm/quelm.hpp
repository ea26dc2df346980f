#pragma once
#include "quelm/failure.hpp"
