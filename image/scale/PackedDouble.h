// Bilinear sampling at twice the size (a step of half a source column) of
// one row of three- or four-byte pixels between source lines a (weight
// 1 - fy) and b (fy): out pixel i blends pixels c and c + 1 of both lines
// with the packed workers' weights of fy and u (each tap's truncated), c
// and u from position base + i x 16384.  Bytes 0 to 2 are the truncated
// blends; byte 3 of a four-byte pixel is copied from the top-left tap.
// Every pixel read (c + 1 included) must lie inside the lines.
#pragma once

#include <cstdint>

namespace qel::scale {

void bilinearDoublePixelsPortable(uint8_t* out, const uint8_t* a, const uint8_t* b, int64_t base,
                                  int32_t count, int32_t fy, int32_t bytes);
void bilinearDoublePixelsSse2(uint8_t* out, const uint8_t* a, const uint8_t* b, int64_t base,
                              int32_t count, int32_t fy, int32_t bytes);

// The same for RGB565 pixels (16-bit little-endian): the red, green and
// blue fields each blended with the packed workers' weights and rounded,
// (S + 2^21) >> 22, and packed back as (red << 11) | (green << 5) | blue.
void bilinearDoubleRgb565Portable(uint8_t* out, const uint8_t* a, const uint8_t* b, int64_t base,
                                  int32_t count, int32_t fy);
void bilinearDoubleRgb565Sse2(uint8_t* out, const uint8_t* a, const uint8_t* b, int64_t base,
                              int32_t count, int32_t fy);

}  // namespace qel::scale
