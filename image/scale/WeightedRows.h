// Weighted column sums of a few source rows: out[j] = sum over r of
// weights[r] x rows[r][j] for j in [0, bytes).  This is the vertical half of
// the reducers' separable area walk: a destination row's source rows, each
// with its row weight, summed once per source byte so that the horizontal
// walk multiplies every column sum by its column weight only once.
//
// Weights are at most 4096 and the weights of one destination row add up to
// at most 4096, so every sum stays below 255 x 4096 + 1 (the horizontal
// weights then keep the walk's sums below 2^32, as the row-by-row walk's
// do).  The vector forms load only bytes inside [0, bytes) of each row.
#pragma once

#include <cstdint>

namespace qel::scale {

void weightedRowsPortable(uint32_t* out, int32_t bytes, const uint8_t* const* rows,
                          const uint16_t* weights, int32_t rowCount);
void weightedRowsSse2(uint32_t* out, int32_t bytes, const uint8_t* const* rows,
                      const uint16_t* weights, int32_t rowCount);
// For CPUs with AVX2 only.
void weightedRowsAvx2(uint32_t* out, int32_t bytes, const uint8_t* const* rows,
                      const uint16_t* weights, int32_t rowCount);

// RGB565 rows (16-bit little-endian pixels): the same weighted sums for each
// field of `units` pixels apart, red = v >> 11 into red[j], green =
// (v >> 5) & 63 into green[j], blue = v & 31 into blue[j].  At most 64 rows.
void rgb565WeightedRowsPortable(uint32_t* red, uint32_t* green, uint32_t* blue, int32_t units,
                                const uint8_t* const* rows, const uint16_t* weights,
                                int32_t rowCount);
void rgb565WeightedRowsSse2(uint32_t* red, uint32_t* green, uint32_t* blue, int32_t units,
                            const uint8_t* const* rows, const uint16_t* weights, int32_t rowCount);

// The same sums handed on split into their low and high 15 bits as 16-bit
// values (low[j] = sum & 0x7fff, high[j] = sum >> 15), the form the column
// pieces' multiply-adds take, so that no 32-bit sums are stored between
// the two passes.
void weightedRowsHalvesPortable(int16_t* low, int16_t* high, int32_t bytes,
                                const uint8_t* const* rows, const uint16_t* weights,
                                int32_t rowCount);
void weightedRowsHalvesSse2(int16_t* low, int16_t* high, int32_t bytes, const uint8_t* const* rows,
                            const uint16_t* weights, int32_t rowCount);
// For CPUs with AVX2 only.
void weightedRowsHalvesAvx2(int16_t* low, int16_t* high, int32_t bytes, const uint8_t* const* rows,
                            const uint16_t* weights, int32_t rowCount);
using WeightedRowsHalvesFn = void (*)(int16_t*, int16_t*, int32_t, const uint8_t* const*,
                                      const uint16_t*, int32_t);
WeightedRowsHalvesFn weightedRowsHalvesKernel();

// Rows of `pairs` two-byte units (interleaved chroma): the halves of the
// sums of each unit's first bytes into lowA / highA and of its second bytes
// into lowB / highB, unit k at index k, so that each channel goes to the
// column pieces as a plain run.
void weightedRowsPairHalvesPortable(int16_t* lowA, int16_t* highA, int16_t* lowB, int16_t* highB,
                                    int32_t pairs, const uint8_t* const* rows,
                                    const uint16_t* weights, int32_t rowCount);
void weightedRowsPairHalvesSse2(int16_t* lowA, int16_t* highA, int16_t* lowB, int16_t* highB,
                                int32_t pairs, const uint8_t* const* rows, const uint16_t* weights,
                                int32_t rowCount);
// For CPUs with AVX2 only.
void weightedRowsPairHalvesAvx2(int16_t* lowA, int16_t* highA, int16_t* lowB, int16_t* highB,
                                int32_t pairs, const uint8_t* const* rows, const uint16_t* weights,
                                int32_t rowCount);
using WeightedRowsPairHalvesFn = void (*)(int16_t*, int16_t*, int16_t*, int16_t*, int32_t,
                                          const uint8_t* const*, const uint16_t*, int32_t);
WeightedRowsPairHalvesFn weightedRowsPairHalvesKernel();

using WeightedRowsFn = void (*)(uint32_t*, int32_t, const uint8_t* const*, const uint16_t*,
                                int32_t);
// The form for this CPU, picked once: AVX2 where the CPU has it, else SSE2
// (which both ABIs have).
WeightedRowsFn weightedRowsKernel();
bool cpuHasAvx2();

}  // namespace qel::scale
