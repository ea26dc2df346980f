#pragma once
#include "extra/helper.hpp"
