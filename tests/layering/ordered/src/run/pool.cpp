#include "blocksort/block.cpp"
