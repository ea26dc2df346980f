#pragma once
#include "export.h"
