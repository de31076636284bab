// Semiplanar YUV expander workers, nearest and bilinear, 4:2:0 and 4:2:2,
// either chroma order.
//
// Luma is sampled like an image of one-byte pixels.  Chroma is sampled like
// an image of two-byte pairs with the luma's start position and step: the
// pair walk starts from the luma's first position at the pair holding its
// column and takes one step per destination pair.
//
// Nearest makes a luma pass over every row and then a chroma pass (4:2:0:
// over every second row from the top).  Bilinear makes one pass, blending
// source rows r - 1 and r (both row 0 for r <= 0) with weights that add up
// to exactly 2^22, rounded.  Rows drawn later overwrite shared chroma; a
// bilinear row whose chroma the next row of the call overwrites blends none.
#include <cstdint>

#include "image/scale/BilinearDouble.h"
#include "image/scale/BilinearTable.h"
#include "image/scale/ExpanderWorkers.h"
#include "image/scale/ImageSizeExpander.h"
#include "image/scale/NearestDouble.h"
#include "image/scale/NearestTable.h"
#include "image/scale/ReverseUnits.h"
#include "image/scale/SampleWalk.h"
#include "image/scale/ScaleCommon.h"
#include "image/scale/SemiplanarLayout.h"
#include "image/scale/TurnedStore.h"
#include "runtime/KernelChoice.h"

namespace qel::scale {
namespace {

template <class ImageT>
struct Setup {
  using Policy = ScalePolicy<ImageT>;
  static constexpr bool kCodec = Policy::kCodec;

  bool is420;
  int32_t n;      // draw rectangle width
  int32_t luma;   // luma values per row
  int32_t pairs;  // chroma pairs per row
  int32_t pairsComputed;
  Plane inY, inC, outY, outC;
  int32_t lastCol, lastRow, lastChromaRow, lastPair;
  SemiplanarGeometry g;
  SampleStart start;

  Setup(bool is420Format, const ImageT& dst, const ImageT& src, const ExpandArgs& a)
      : is420(is420Format), n(a.rect.right - a.rect.left) {
    const bool turned = turnsQuarter(a.orientation);
    if (is420) {
      luma = (n + 1) & ~1;
      pairs = luma / 2;
    } else {
      luma = (kCodec && !turned) ? (n + 1) & ~1 : n;
      pairs = (n + 1) >> 1;
    }
    pairsComputed = pairs;
    inY = sourceLuma(src);
    inC = sourceChroma(src, is420);
    outY = Policy::luma(dst);
    outC = Policy::chroma(dst, is420);
    lastCol = inY.cols - 1;
    lastRow = inY.rows - 1;
    lastChromaRow = inC.rows - 1;
    lastPair = inC.cols - 1;
    g = SemiplanarGeometry{
        is420, a.orientation, Policy::mirrorWidth(dst), Policy::mirrorHeight(dst), a.rect.left, 0,
        0};
    start = sampleStart(a.rect.left, a.offX, a.rsx);
  }
  bool readable() const {
    return lastCol >= 0 && lastRow >= 0 && lastChromaRow >= 0 && lastPair >= 0;
  }
  int32_t chromaRowOf(int64_t lumaRow) const {
    return clampIndex(is420 ? lumaRow >> 1 : lumaRow, lastChromaRow);
  }
  // Luma value i lies at start.sx0 + i * step; chroma pair k at the pair
  // holding the first column plus (frac0 + k * step) >> 15.
  Positions lumaPositions() const { return Positions{start.sx0, start.step}; }
  Positions pairPositions() const { return Positions{start.frac0, start.step}; }
};

// Lets sample(lo, hi, store) produce the values of the run's units that lie
// inside its plane, in order; store(value) writes each into the next unit.
template <class Sample>
inline void fillLumaRun(const Run& run, Sample&& sample) {
  if (run.range.lo >= run.range.hi) return;
  uint8_t* out = run.first();
  const ptrdiff_t stride = run.stride();
  sample(run.range.lo, run.range.hi, [&](uint8_t v) {
    *out = v;
    out += stride;
  });
}

template <class ImageT>
void nearest(bool is420, ImageT* dst, const ImageT* src, const ExpandArgs& a) {
  Setup<ImageT> s(is420, *dst, *src, a);
  if (!s.readable()) return;
  const RectInt32& r = a.rect;
  // The codec's 4:2:2 quarter turns compute the pairs of whole draw-frame
  // column pairs and repeat the last one into an odd run's last row.
  if (Setup<ImageT>::kCodec && !is420 && turnsQuarter(a.orientation) && s.n > 1) {
    s.pairsComputed = s.n >> 1;
  }
  const Positions luma = s.lumaPositions();
  // Doubling into rows stored left to right: the stretch inside the source
  // through the vector kernel (the reference switch keeps the walk).
  // At 1:1 (the codec's drawer decoding at the picture's own size) the
  // stretch is a copy.
  const bool doubling = luma.step == kQ15One / 2 && !referenceKernelsForced();
  const bool copying = luma.step == kQ15One && !referenceKernelsForced();
  // Other enlargements: the stretch through a column table, built once for
  // the luma pass and once for the chroma pass (the columns are the same
  // in every row).
  const bool tabled = !doubling && luma.step < kQ15One && !referenceKernelsForced();
  const bool vector = doubling || copying || tabled;
  NearestTableCache table;
  // Values lo..hi-1 of a row from `line`, left to right from out (value
  // lo): those inside the source through the vector kernel, the ends as the
  // walk.
  auto values = [&](const uint8_t* line, uint8_t* out, int32_t lo, int32_t hi) {
    int32_t first, end;
    luma.unlimited(lo, hi, 0, s.lastCol, &first, &end);
    auto walk = [&](int32_t from, int32_t to) {
      for (int32_t i = from; i < to; ++i) {
        out[i - lo] = line[clampIndex(luma.at(i) >> 15, s.lastCol)];
      }
    };
    walk(lo, first);
    if (doubling) {
      nearestDoubleSse2(out + (first - lo), line, luma.at(first), end - first);
    } else if (copying) {
      nearestCopy(out + (first - lo), line, luma.at(first), end - first, 1);
    } else {
      nearestStretch(&table, out + (first - lo), line, luma.base, luma.step, first, end - first, 1,
                     int64_t{s.lastCol} + 1);
    }
    walk(end, hi);
  };
  auto lumaLine = [&](int32_t y) {
    return s.inY.at(clampIndex(sampleRow(y, a.offY, a.rsy).r, s.lastRow), 0);
  };
  // Quarter turns: blocks of draw-frame rows whose runs are neighbouring
  // destination columns, stored transposed (the codec's rows that copy
  // into a partner column go one by one, in order).
  auto turnedBlock = [&](int32_t y, int32_t yStep, int32_t unitBytes, auto&& runOf,
                         auto&& partnerCopied, auto&& fill) {
    const int32_t n = kTurnedRows / unitBytes;
    if (!vector || !turnsQuarter(a.orientation) || y + (n - 1) * yStep >= r.bottom) return false;
    if constexpr (Setup<ImageT>::kCodec) {
      for (int32_t j = 0; j < n; ++j) {
        if (partnerCopied(y + j * yStep)) return false;
      }
    }
    return storeTurnedBlock(y, yStep, unitBytes, runOf, fill);
  };
  for (int32_t y = r.top; y < r.bottom;) {
    const bool block = turnedBlock(
        y, 1, 1, [&](int32_t yy) { return lumaRun(s.outY, s.g, yy, s.luma); },
        [&](int32_t yy) { return partnerColumnStep(s.g, yy, r.bottom, dst->width) != 0; },
        [&](int32_t j, uint8_t* out, int32_t lo, int32_t hi) -> const uint8_t* {
          const uint8_t* line = lumaLine(y + j);
          int32_t first, end;
          luma.unlimited(lo, hi, 0, s.lastCol, &first, &end);
          if (copying && first == lo && end == hi) return line + (luma.at(lo) >> 15);  // 1:1
          values(line, out, lo, hi);
          return out;
        });
    if (block) {
      y += kTurnedRows;
      continue;
    }
    const Run stored = lumaRun(s.outY, s.g, y, s.luma);
    const uint8_t* line = lumaLine(y);
    auto rowValues = [&](uint8_t* out, int32_t lo, int32_t hi) { values(line, out, lo, hi); };
    const bool rowwise = stored.dRow == 0 && stored.range.lo < stored.range.hi;
    if (vector && rowwise && stored.dCol == 1) {
      rowValues(stored.first(), stored.range.lo, stored.range.hi);
    } else if (vector && rowwise && stored.dCol == -1) {
      storeMirrored(stored.first(), stored.range.lo, stored.range.hi, 1, rowValues);
    } else {
      fillLumaRun(stored, [&](int32_t lo, int32_t hi, auto&& store) {
        nearestUnits(lo, hi, luma, s.lastCol, [&](int32_t, int32_t col) { store(line[col]); });
      });
    }
    if constexpr (Setup<ImageT>::kCodec) {
      copyLumaPartner(stored, s.g, y, r.bottom, dst->width, dst->height, s.luma);
    }
    ++y;
  }

  const int64_t firstPair = s.start.x0 >> 1;
  const Positions pairs = s.pairPositions();
  // The pairs' positions counted in source pairs from pair 0.
  const Positions pairWindow{pairs.base + firstPair * kQ15One, pairs.step};
  table.first = -1;
  auto pairAt = [&](const uint8_t* line, int32_t k, uint8_t* p) {
    const int64_t pair = firstPair + (pairs.at(std::min(k, s.pairsComputed - 1)) >> 15);
    const uint8_t* q = line + 2 * clampIndex(pair, s.lastPair);
    p[0] = q[0];
    p[1] = q[1];
  };
  // Pairs lo..hi-1 left to right from out (pair lo): those inside the
  // source through the vector kernel, the ends as the walk.
  auto pairValues = [&](const uint8_t* line, uint8_t* out, int32_t lo, int32_t hi) {
    int32_t first, end;
    pairWindow.unlimited(lo, hi, 0, s.lastPair, &first, &end);
    for (int32_t i = lo; i < first; ++i) pairAt(line, i, out + 2 * (i - lo));
    if (doubling) {
      nearestDoublePairsSse2(out + 2 * (first - lo), line, pairWindow.at(first), end - first);
    } else if (copying) {
      nearestCopy(out + 2 * (first - lo), line, pairWindow.at(first), end - first, 2);
    } else {
      nearestStretch(&table, out + 2 * (first - lo), line, pairWindow.base, pairWindow.step, first,
                     end - first, 2, int64_t{s.lastPair} + 1);
    }
    for (int32_t i = end; i < hi; ++i) pairAt(line, i, out + 2 * (i - lo));
  };
  auto chromaLineOf = [&](int32_t y) {
    return s.inC.at(s.chromaRowOf(sampleRow(y, a.offY, a.rsy).r), 0);
  };
  const int32_t passStep = is420 ? 2 : 1;
  // 4:2:2 quarter turns: the two draw-frame rows of a pair column store the
  // same pairs, and the later one's stay; in a block of rows that pair up
  // so, the later rows' pairs are neighbouring pair columns, stored into the
  // first rows of the pairs' columns and then into the second rows.
  auto turned422Block = [&](int32_t y) {
    if (is420 || s.pairsComputed != s.pairs || !turnsQuarter(a.orientation)) return false;
    if (y + kTurnedRows > r.bottom) return false;
    for (int32_t j = 0; j < kTurnedRows; j += 2) {
      if (chromaLine(s.g, y + j) != chromaLine(s.g, y + j + 1)) return false;
    }
    auto firstRows = [&](int32_t yy) {
      return storeChroma(s.outC, s.g, yy, s.pairs, s.luma, [](int32_t, uint8_t*) {});
    };
    auto noPartner = [](int32_t) { return false; };
    auto fill = [&](int32_t j, uint8_t* out, int32_t lo, int32_t hi) -> const uint8_t* {
      const uint8_t* line = chromaLineOf(y + 1 + 2 * j);
      int32_t first, end;
      pairWindow.unlimited(lo, hi, 0, s.lastPair, &first, &end);
      if (copying && first == lo && end == hi) return line + 2 * (pairWindow.at(lo) >> 15);  // 1:1
      pairValues(line, out, lo, hi);
      return out;
    };
    if (!turnedBlock(y + 1, 2, 2, firstRows, noPartner, fill)) return false;
    // The same rows' runs one destination row on: they differ from the
    // first rows' only by holding L >> 1 pairs, so they fail the block's
    // tests only when empty.
    turnedBlock(
        y + 1, 2, 2,
        [&](int32_t yy) {
          return firstRows(yy).moved(a.orientation == 1 ? -1 : 1, 0, s.luma >> 1);
        },
        noPartner, fill);
    return true;
  };
  for (int32_t y = r.top; y < r.bottom;) {
    if (turned422Block(y)) {
      y += kTurnedRows;
      continue;
    }
    // 4:2:0 quarter turns: blocks of pass rows, whose pairs are
    // neighbouring pair columns.
    const bool block =
        is420 &&
        turnedBlock(
            y, 2, 2,
            [&](int32_t yy) {
              return storeChroma(s.outC, s.g, yy, s.pairs, s.luma, [](int32_t, uint8_t*) {});
            },
            [&](int32_t yy) {
              return chromaPartnerCopied(s.g, yy, r.bottom, dst->width, dst->height);
            },
            [&](int32_t j, uint8_t* out, int32_t lo, int32_t hi) -> const uint8_t* {
              const uint8_t* line = chromaLineOf(y + 2 * j);
              int32_t first, end;
              pairWindow.unlimited(lo, hi, 0, s.lastPair, &first, &end);
              if (copying && first == lo && end == hi) {
                return line + 2 * (pairWindow.at(lo) >> 15);  // 1:1
              }
              pairValues(line, out, lo, hi);
              return out;
            });
    if (block) {
      y += kTurnedRows;
      continue;
    }
    const uint8_t* line = chromaLineOf(y);
    auto rowPairs = [&](uint8_t* out, int32_t lo, int32_t hi) { pairValues(line, out, lo, hi); };
    const bool rowwise = vector && s.pairsComputed == s.pairs;
    Run stored = a.orientation == 2 ? mirroredChromaRun(s.outC, s.g, y, s.pairs)
                                    : uprightChromaRun(s.outC, s.g, y, s.pairs);
    if (rowwise && a.orientation == 0) {
      // Stored left to right, straight into the row.
      if (stored.range.lo < stored.range.hi) {
        rowPairs(stored.first(), stored.range.lo, stored.range.hi);
      }
    } else if (rowwise && a.orientation == 2) {
      // Stored right to left: through a buffer.
      if (stored.range.lo < stored.range.hi) {
        storeMirrored(stored.first(), stored.range.lo, stored.range.hi, 2, rowPairs);
      }
    } else {
      stored = storeChroma(s.outC, s.g, y, s.pairs, s.luma,
                           [&](int32_t k, uint8_t* p) { pairAt(line, k, p); });
    }
    if constexpr (Setup<ImageT>::kCodec) {
      if (is420) copyChromaPartner(stored, s.g, y, r.bottom, dst->width, dst->height, s.pairs);
    }
    y += passStep;
  }
}

// Chroma pairs blended at a time by the doubling path.
constexpr int32_t kPairChunk = 64;

template <class ImageT>
void bilinear(bool is420, ImageT* dst, const ImageT* src, const ExpandArgs& a) {
  Setup<ImageT> s(is420, *dst, *src, a);
  if (!s.readable() || a.limitW < 1) return;
  const RectInt32& r = a.rect;
  // Columns stop at the last valid one; rows only stay inside the source.
  const int32_t lastCol = std::min(a.limitW - 1, s.lastCol);
  const int32_t lastPair = std::min(lastCol >> 1, s.lastPair);
  const int64_t leftPair = s.start.x0 >> 1;
  const int64_t rightPair = (s.start.x0 + 1) >> 1;
  const Positions luma = s.lumaPositions();
  const Positions pairs = s.pairPositions();
  // Doubling into rows stored left to right: the stretch inside the source
  // through the vector kernel (the reference switch keeps the walk).
  const bool reference = referenceKernelsForced();
  const bool doubling = luma.step == kQ15One / 2 && !reference;
  // Other enlargements along the rows: the luma stretch through a column
  // table built once (the columns are the same in every row).
  const bool tabled = !doubling && luma.step < kQ15One && !reference;
  BilinearTableCache table, chromaTable;
  // The pairs' positions counted in source pairs from pair 0, and how far
  // the right tap lies from the left one.
  const Positions pairWindow{pairs.base + leftPair * kQ15One, pairs.step};
  const int32_t delta = static_cast<int32_t>(rightPair - leftPair);

  // The two luma lines a destination row blends.
  struct LumaLines {
    const uint8_t* a;
    const uint8_t* b;
    int32_t fy;
  };
  auto lumaLines = [&](int32_t y) {
    const SampleRow row = sampleRow(y, a.offY, a.rsy);
    const int64_t rowA = row.r <= 0 ? 0 : row.r - 1;
    const int64_t rowB = row.r <= 0 ? 0 : row.r;
    return LumaLines{s.inY.at(clampIndex(rowA, s.lastRow), 0),
                     s.inY.at(clampIndex(rowB, s.lastRow), 0), row.fy};
  };
  // Values lo..hi-1 of a row, left to right from out (value lo): those
  // whose taps lie inside the valid extent through the vector kernel.
  auto values = [&](const LumaLines& l, uint8_t* out, int32_t lo, int32_t hi) {
    auto blendAt = [&](int32_t i) {
      const int64_t p = luma.at(i);
      const int32_t cl = clampIndex(p >> 15, lastCol), cr = clampIndex((p >> 15) + 1, lastCol);
      return blendRounded(exactBilinearWeights(l.fy, Positions::u(p)), l.a[cl], l.a[cr], l.b[cl],
                          l.b[cr]);
    };
    int32_t first, end;
    luma.unlimited(lo, hi, 1, lastCol, &first, &end);
    for (int32_t i = lo; i < first; ++i) out[i - lo] = blendAt(i);
    if (doubling) {
      bilinearDoubleKernel()(out + (first - lo), l.a, l.b, luma.at(first), end - first, l.fy);
    } else {
      bilinearStretch(&table, out + (first - lo), l.a, l.b, luma.base, luma.step, first,
                      end - first, 1, 1, int64_t{lastCol} + 1, l.fy);
    }
    for (int32_t i = end; i < hi; ++i) out[i - lo] = blendAt(i);
  };

  for (int32_t y0 = r.top; y0 < r.bottom;) {
    // Quarter turns: the luma of blocks of draw-frame rows whose runs are
    // neighbouring destination columns, stored transposed (the codec's
    // rows that copy into a partner column go one by one); the chroma of
    // every row as before, in order.
    bool block =
        (doubling || tabled) && turnsQuarter(a.orientation) && y0 + kTurnedRows <= r.bottom;
    if constexpr (Setup<ImageT>::kCodec) {
      for (int32_t j = 0; block && j < kTurnedRows; ++j) {
        block = partnerColumnStep(s.g, y0 + j, r.bottom, dst->width) == 0;
      }
    }
    block = block && storeTurnedBlock(
                         y0, 1, 1, [&](int32_t yy) { return lumaRun(s.outY, s.g, yy, s.luma); },
                         [&](int32_t j, uint8_t* out, int32_t lo, int32_t hi) -> const uint8_t* {
                           values(lumaLines(y0 + j), out, lo, hi);
                           return out;
                         });
    const int32_t blockRows = block ? kTurnedRows : 1;
    for (int32_t y = y0; y < y0 + blockRows; ++y) {
      const SampleRow row = sampleRow(y, a.offY, a.rsy);
      const int64_t rowA = row.r <= 0 ? 0 : row.r - 1;
      const int64_t rowB = row.r <= 0 ? 0 : row.r;
      const Run stored = lumaRun(s.outY, s.g, y, s.luma);
      const LumaLines lines = lumaLines(y);
      auto rowValues = [&](uint8_t* out, int32_t lo, int32_t hi) { values(lines, out, lo, hi); };
      const bool rowwise =
          (doubling || tabled) && stored.dRow == 0 && stored.range.lo < stored.range.hi;
      if (block) {
        // Drawn with its block.
      } else if (rowwise && stored.dCol == 1) {
        rowValues(stored.first(), stored.range.lo, stored.range.hi);
      } else if (rowwise && stored.dCol == -1) {
        storeMirrored(stored.first(), stored.range.lo, stored.range.hi, 1, rowValues);
      } else {
        const uint8_t* a0 = lines.a;
        const uint8_t* b0 = lines.b;
        fillLumaRun(stored, [&](int32_t lo, int32_t hi, auto&& store) {
          bilinearUnits(lo, hi, luma, 1, lastCol, [&](int32_t, int32_t cl, int32_t cr, int32_t u) {
            store(blendRounded(exactBilinearWeights(row.fy, u), a0[cl], a0[cr], b0[cl], b0[cr]));
          });
        });
      }

      // A row whose chroma the next row of the call overwrites blends none.
      const bool withChroma = reference || !chromaOverwritten(s.g, y, r.bottom);
      const uint8_t* ca = s.inC.at(s.chromaRowOf(rowA), 0);
      const uint8_t* cb = s.inC.at(s.chromaRowOf(rowB), 0);
      auto pairAt = [&](int32_t k, uint8_t* p) {
        const int64_t position = pairs.at(k);
        const int64_t advance = position >> 15;
        const ptrdiff_t pl = 2 * ptrdiff_t{clampIndex(leftPair + advance, lastPair)};
        const ptrdiff_t pr = 2 * ptrdiff_t{clampIndex(rightPair + advance, lastPair)};
        const Weights w = exactBilinearWeights(row.fy, Positions::u(position));
        p[0] = blendRounded(w, ca[pl], ca[pr], cb[pl], cb[pr]);
        p[1] = blendRounded(w, ca[pl + 1], ca[pr + 1], cb[pl + 1], cb[pr + 1]);
      };
      if (withChroma && doubling && a.orientation == 0) {
        // Stored left to right: the pairs go straight into the row, those
        // inside the source through the vector kernel.
        const Run run(s.outC, is420 ? y >> 1 : y, r.left >> 1, 0, 1, s.pairs);
        if (run.range.lo < run.range.hi) {
          const int32_t lo = run.range.lo, hi = run.range.hi;
          uint8_t* out = run.first();  // pair lo
          int32_t first, end;
          pairWindow.unlimited(lo, hi, delta, lastPair, &first, &end);
          for (int32_t i = lo; i < first; ++i) pairAt(i, out + 2 * (i - lo));
          bilinearDoublePairsSse2(out + 2 * (first - lo), ca, cb, leftPair, delta, pairs.at(first),
                                  end - first, row.fy);
          for (int32_t i = end; i < hi; ++i) pairAt(i, out + 2 * (i - lo));
        }
      } else if (withChroma && doubling) {
        // The pairs in chunks, those inside the source through the vector
        // kernel; storeChroma asks for them in increasing order.
        uint8_t chunk[2 * kPairChunk];
        int32_t chunkLo = 0, chunkHi = 0;
        storeChroma(s.outC, s.g, y, s.pairs, s.luma, [&](int32_t k, uint8_t* p) {
          if (k < chunkLo || k >= chunkHi) {
            chunkLo = k;
            chunkHi = std::min(k + kPairChunk, s.pairs);
            int32_t first, end;
            pairWindow.unlimited(chunkLo, chunkHi, delta, lastPair, &first, &end);
            for (int32_t i = chunkLo; i < first; ++i) pairAt(i, chunk + 2 * (i - chunkLo));
            bilinearDoublePairsSse2(chunk + 2 * (first - chunkLo), ca, cb, leftPair, delta,
                                    pairs.at(first), end - first, row.fy);
            for (int32_t i = end; i < chunkHi; ++i) pairAt(i, chunk + 2 * (i - chunkLo));
          }
          p[0] = chunk[2 * (k - chunkLo)];
          p[1] = chunk[2 * (k - chunkLo) + 1];
        });
      }
      // The pairs lo..hi-1 left to right from out (pair lo), those inside the
      // source through the column table.
      auto pairValues = [&](uint8_t* out, int32_t lo, int32_t hi) {
        int32_t first, end;
        pairWindow.unlimited(lo, hi, delta, lastPair, &first, &end);
        for (int32_t i = lo; i < first; ++i) pairAt(i, out + 2 * (i - lo));
        bilinearStretch(&chromaTable, out + 2 * (first - lo), ca, cb, pairWindow.base,
                        pairWindow.step, first, end - first, 2, delta, int64_t{lastPair} + 1,
                        row.fy);
        for (int32_t i = end; i < hi; ++i) pairAt(i, out + 2 * (i - lo));
      };
      constexpr int32_t kRowPairs = 2048;
      if (!withChroma || doubling) {
        // Stored above.
      } else if (tabled && (a.orientation == 0 || a.orientation == 2)) {
        // Stored left to right (straight into the row) or right to left
        // (through a buffer).
        const Run run = a.orientation == 0 ? uprightChromaRun(s.outC, s.g, y, s.pairs)
                                           : mirroredChromaRun(s.outC, s.g, y, s.pairs);
        if (run.range.lo < run.range.hi && a.orientation == 0) {
          pairValues(run.first(), run.range.lo, run.range.hi);
        } else if (run.range.lo < run.range.hi) {
          storeMirrored(run.first(), run.range.lo, run.range.hi, 2, pairValues);
        }
      } else if (tabled && s.pairs <= kRowPairs) {
        // Quarter turns: the row's pairs through the table into a buffer,
        // stored from there.
        uint8_t rowPairs[2 * kRowPairs];
        pairValues(rowPairs, 0, s.pairs);
        storeChroma(s.outC, s.g, y, s.pairs, s.luma, [&](int32_t k, uint8_t* p) {
          p[0] = rowPairs[2 * k];
          p[1] = rowPairs[2 * k + 1];
        });
      } else {
        storeChroma(s.outC, s.g, y, s.pairs, s.luma, pairAt);
      }
      if constexpr (Setup<ImageT>::kCodec) {
        copyLumaPartner(stored, s.g, y, r.bottom, dst->width, dst->height, s.luma);
      }
    }
    y0 += blockRows;
  }
}

}  // namespace

template <class ImageT>
QelResult expandSemiplanar(bool is420, bool useBilinear, ImageT* dst, const ImageT* src,
                           const ExpandArgs& a) {
  if (dst == nullptr || src == nullptr) return QEL_OK;
  const RectInt32& r = a.rect;
  if (r.left >= r.right || r.top >= r.bottom || !validOrientation(a.orientation)) return QEL_OK;
  if (a.rsx < 1 || a.rsy < 1) return QEL_OK;
  if (!ScalePolicy<ImageT>::semiplanarUsable(*dst) || src->plane0 == nullptr ||
      src->plane1 == nullptr) {
    return QEL_OK;
  }
  if (useBilinear) {
    bilinear(is420, dst, src, a);
  } else {
    nearest(is420, dst, src, a);
  }
  return QEL_OK;
}

template QelResult expandSemiplanar<qel_kst_tak_Image>(bool, bool, qel_kst_tak_Image*,
                                                       const qel_kst_tak_Image*, const ExpandArgs&);
template QelResult expandSemiplanar<qel_Image>(bool, bool, qel_Image*, const qel_Image*,
                                               const ExpandArgs&);

}  // namespace qel::scale

#define QEL_ENGINE_EXPANDER_SEMIPLANAR(Name, Is420, Bilinear)                          \
  QEL_API QelResult qel_kst_tak_ImageSizeExpander_##Name(                              \
      qel_kst_tak_Image* dst, const qel_kst_tak_Image* src, const RectInt32* drawRect, \
      int32_t rsx, int32_t rsy, int32_t srcLimitWidth, int32_t srcLimitHeight,         \
      int32_t orientation, int64_t offX, int64_t offY, int32_t) {                      \
    if (drawRect == nullptr) return QEL_OK;                                            \
    const qel::scale::ExpandArgs a{*drawRect,      rsx,         rsy,  srcLimitWidth,   \
                                   srcLimitHeight, orientation, offX, offY};           \
    return qel::scale::expandSemiplanar(Is420, Bilinear, dst, src, a);                 \
  }
#define QEL_CODEC_EXPANDER_SEMIPLANAR(Name, Is420, Bilinear)                                     \
  QEL_API QelResult qel_ImageSizeExpander_##Name(                                                \
      qel_Image* dst, const qel_Image* src, const RectInt32* drawRect, int32_t rsx, int32_t rsy, \
      int32_t srcLimitWidth, int32_t srcLimitHeight, int32_t, int32_t, int32_t, int32_t,         \
      int32_t orientation, int64_t offX, int64_t offY, int32_t) {                                \
    if (drawRect == nullptr) return QEL_OK;                                                      \
    const qel::scale::ExpandArgs a{*drawRect,      rsx,         rsy,  srcLimitWidth,             \
                                   srcLimitHeight, orientation, offX, offY};                     \
    return qel::scale::expandSemiplanar(Is420, Bilinear, dst, src, a);                           \
  }

QEL_ENGINE_EXPANDER_SEMIPLANAR(expandYuv420Semiplanar, true, false)
QEL_ENGINE_EXPANDER_SEMIPLANAR(expandYuv420Semiplanar_Bilinear, true, true)
QEL_ENGINE_EXPANDER_SEMIPLANAR(expandYuv422Semiplanar, false, false)
QEL_ENGINE_EXPANDER_SEMIPLANAR(expandYuv422Semiplanar_Bilinear, false, true)
QEL_CODEC_EXPANDER_SEMIPLANAR(expandYuv420Semiplanar, true, false)
QEL_CODEC_EXPANDER_SEMIPLANAR(expandYuv420Semiplanar_Bilinear, true, true)
QEL_CODEC_EXPANDER_SEMIPLANAR(expandYuv422Semiplanar, false, false)
QEL_CODEC_EXPANDER_SEMIPLANAR(expandYuv422Semiplanar_Bilinear, false, true)

#undef QEL_ENGINE_EXPANDER_SEMIPLANAR
#undef QEL_CODEC_EXPANDER_SEMIPLANAR
