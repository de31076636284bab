// 16-byte block stores behind the fills and copies of runtime/Memory.cpp.
// SSE2 is part of both target ABIs, so these are called without a CPU check.
#pragma once

#include <cstdint>

namespace qel {

// Writes `blocks` 16-byte blocks of the 32-bit pattern from dst, which must be
// 16-byte aligned.
void fillBlocks16(uint8_t* dst, uint32_t pattern, uint32_t blocks);

// Copies `blocks` 16-byte blocks from src (any alignment) to dst (16-byte
// aligned), one whole block loaded before it is stored.
void copyBlocks16(uint8_t* dst, const uint8_t* src, uint32_t blocks);

}  // namespace qel
