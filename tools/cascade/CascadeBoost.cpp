/*
 * Trains one cascade stage by boosting over random rectangle pairs, and replays finished stages on
 * a single sample. trainStage first settles the previous stage's carry, then bins every sample's
 * value for a pool of features, and in each round takes the best split, turns its two sides into
 * integer votes and reweights the samples. SampleSet::score links the stages: it holds the
 * previous stage's end scores on entry and this stage's on return, so stages have to be trained in
 * order on the same set. evalStages and stagesReached share walkStages and differ only in when
 * they stop.
 */
#include "tools/cascade/CascadeBoost.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <thread>

namespace qel::cascade {

// The state advances by an odd constant, so it runs through all 64-bit values before repeating;
// the shifts and multiplications only scramble the output. Overflow is plain unsigned wraparound.
uint64_t Rng::next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Of ten equally likely kinds, four give neighbours in x, four neighbours in y, one two free
// rectangles of the same shape and one a transposed second shape. The order of the draws decides
// the result, so reordering them changes every pool a seed gives.
void randomPair(Rng& rng, int8_t* r) {
  const uint32_t kind = rng.below(10);
  int w = 1 + static_cast<int>(rng.below(kWindow));
  int h = 1 + static_cast<int>(rng.below(kWindow));
  if (kind < 4) {  // side by side
    // Drawn again within half the window so that two widths fit. The range kWindow - 2 * w + 1
    // then stays at least 1, which below() needs because it divides by it.
    w = 1 + static_cast<int>(rng.below(kWindow / 2));
    const int x = static_cast<int>(rng.below(kWindow - 2 * w + 1));
    const int y = static_cast<int>(rng.below(kWindow - h + 1));
    const bool swap = rng.below(2) != 0;
    const int8_t a[8] = {int8_t(x),     int8_t(y), int8_t(w), int8_t(h),
                         int8_t(x + w), int8_t(y), int8_t(w), int8_t(h)};
    // A shift by four exchanges the two rectangles: with swap, r[0..3] receives a[4..7].
    for (int k = 0; k < 8; ++k) r[k] = a[swap ? (k + 4) % 8 : k];
    return;
  }
  if (kind < 8) {  // one above the other
    h = 1 + static_cast<int>(rng.below(kWindow / 2));
    const int x = static_cast<int>(rng.below(kWindow - w + 1));
    const int y = static_cast<int>(rng.below(kWindow - 2 * h + 1));
    const bool swap = rng.below(2) != 0;
    const int8_t a[8] = {int8_t(x), int8_t(y),     int8_t(w), int8_t(h),
                         int8_t(x), int8_t(y + h), int8_t(w), int8_t(h)};
    for (int k = 0; k < 8; ++k) r[k] = a[swap ? (k + 4) % 8 : k];
    return;
  }
  // Anywhere in the window, the same shape or the transposed one.
  const bool transposed = kind == 9;
  const int w2 = transposed ? h : w, h2 = transposed ? w : h;
  r[0] = int8_t(rng.below(kWindow - w + 1));
  r[1] = int8_t(rng.below(kWindow - h + 1));
  r[2] = int8_t(w);
  r[3] = int8_t(h);
  r[4] = int8_t(rng.below(kWindow - w2 + 1));
  r[5] = int8_t(rng.below(kWindow - h2 + 1));
  r[6] = int8_t(w2);
  r[7] = int8_t(h2);
}

namespace {

struct Split {
  // Starts above any real split, so a feature without a usable cut never wins the comparison in
  // trainStage.
  double z = 1e300;
  int32_t threshold = 0;
  int8_t rect[8] = {};
  int index = -1;
};

// eps keeps the ratio finite when one class has no weight on this side, and gives 0 when both have
// none. With a negligible eps, wp 0.3 and wn 0.1 at scale 1024 give 0.5 ln 3 = 0.549, so 562; the
// clamp bounds a vote to 8192 either way.
int32_t logValue(double wp, double wn, double eps, int scale) {
  const double h = 0.5 * std::log((wp + eps) / (wn + eps));
  const double clamped = std::max(-8.0, std::min(8.0, h));
  return static_cast<int32_t>(std::lround(clamped * scale));
}

template <class F>
void parallelFor(int n, int threads, F&& body) {
  // The caller works as thread 0 beside threads - 1 helpers, and each index is claimed once from
  // the shared counter. Bodies may therefore use tid to pick private scratch space, and everything
  // is finished once the joins return.
  std::atomic<int> next{0};
  auto worker = [&](int tid) {
    for (int i; (i = next.fetch_add(1)) < n;) body(i, tid);
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(worker, t);
  worker(0);
  for (std::thread& t : pool) t.join();
}

// One feature of the round's pool with every sample's value binned once:
// the values do not change while the weights do, so each round only sums
// weights into the bins.
struct BinnedFeature {
  int8_t rect[8] = {};
  double lo = 0;
  double width = 0;  // 0 when every sample has the same value
  // One bin number per sample in the order of the set; a byte is why BoostParams::bins stops at
  // 256.
  std::vector<uint8_t> bin;
};

void binFeature(const SampleSet& set, const int8_t* rect, bool compiled, const BoostParams& p,
                const int32_t* inv15, std::vector<float>& units, BinnedFeature* out) {
  const size_t n = set.samples.size();
  units.resize(n);
  // With no samples lo stays above hi, so the width becomes 0 and the feature counts as constant.
  float lo = 1e30f, hi = -1e30f;
  for (size_t i = 0; i < n; ++i) {
    units[i] = static_cast<float>(featureUnits(set.samples[i], rect, compiled, inv15));
    lo = std::min(lo, units[i]);
    hi = std::max(hi, units[i]);
  }
  std::copy(rect, rect + 8, out->rect);
  out->lo = lo;
  out->width = hi > lo ? (double(hi) - lo) / p.bins : 0;
  out->bin.assign(n, 0);
  if (out->width == 0) return;
  for (size_t i = 0; i < n; ++i) {
    const int b = static_cast<int>((units[i] - lo) / out->width);
    // The highest value lands one past the end and is pulled back: with lo 0, hi 640 and 64 bins
    // the width is 10, and 640 gives bin 64, stored as 63.
    out->bin[i] = static_cast<uint8_t>(std::min(std::max(b, 0), p.bins - 1));
  }
}

// Best threshold of one binned feature under the current weights.
Split bestSplit(const SampleSet& set, const std::vector<double>& w, const BinnedFeature& f,
                const BoostParams& p) {
  Split best;
  if (f.width == 0) return best;
  const size_t n = set.samples.size();
  const int bins = p.bins;
  std::array<double, 256> wp{}, wn{};
  for (size_t i = 0; i < n; ++i) (set.label[i] > 0 ? wp : wn)[f.bin[i]] += w[i];
  double tp = 0, tn = 0;
  for (int b = 0; b < bins; ++b) tp += wp[b], tn += wn[b];
  double bp = 0, bn = 0;
  const int32_t limit = thresholdLimit(f.rect);
  // Each cut puts bins 0..b below and the rest above; the last bin is no candidate because nothing
  // would remain above it.
  for (int b = 0; b + 1 < bins; ++b) {
    bp += wp[b];
    bn += wn[b];
    // Lower is better, and 0 means both sides are pure. From class totals of 0.5 each, sides of
    // 0.4/0.1 and 0.1/0.4 give 0.2 + 0.2 = 0.4, while a useless cut gives 0.5.
    const double z = std::sqrt(bp * bn) + std::sqrt((tp - bp) * (tn - bn));
    if (z < best.z) {
      // The bin edge is rounded down to an integer: lo -12, width 3.5 and b 4 give 5.5, so 5. The
      // bin sums thus only approximate the final split, and trainStage sums the sides again with
      // the real test.
      const double t = std::floor(f.lo + (b + 1) * f.width);
      if (std::fabs(t) > limit) continue;
      best.z = z;
      best.threshold = static_cast<int32_t>(t);
    }
  }
  std::copy(f.rect, f.rect + 8, best.rect);
  return best;
}

void normalise(std::vector<double>& w) {
  double sum = 0;
  for (double v : w) sum += v;
  if (sum > 0) {
    for (double& v : w) v /= sum;
  }
}

// Class-balanced weights of exp(-y F) with F the current score.
std::vector<double> boostWeights(const SampleSet& set, int scale) {
  size_t np = 0;
  for (int8_t l : set.label) np += l > 0;
  const size_t nn = set.label.size() - np;
  std::vector<double> w(set.label.size());
  for (size_t i = 0; i < w.size(); ++i) {
    // Each class starts with half the total weight whatever its size: 100 positives get 0.005
    // each, 900 negatives about 0.00056. The max avoids dividing by zero when a class is absent.
    const double base =
        set.label[i] > 0 ? 0.5 / std::max<size_t>(np, 1) : 0.5 / std::max<size_t>(nn, 1);
    const double e = -set.label[i] * double(set.score[i]) / scale;
    // The cap keeps the exponential finite for samples that are badly wrong.
    w[i] = base * std::exp(std::min(50.0, e));
  }
  normalise(w);
  return w;
}

}  // namespace

Stage trainStage(SampleSet& set, int index, int weakCount, bool compiled, Stage* previous,
                 const BoostParams& p, const int32_t* inv15) {
  const size_t n = set.samples.size();
  Stage stage;
  // Half the average sample weight, as the weights sum to 1.
  const double eps = 0.5 / std::max<size_t>(n, 1);
  if (previous != nullptr) {
    // The carry: one decision on the previous stage's score, trained on
    // class-balanced weights like a weak classifier.
    const std::vector<int32_t> prev = set.score;
    std::vector<int32_t> sorted = prev;
    std::sort(sorted.begin(), sorted.end());
    // Cleared after the copy so that boostWeights sees no score and returns purely class-balanced
    // weights.
    set.score.assign(n, 0);
    const std::vector<double> w = boostWeights(set, p.valueScale);
    double bestZ = 1e300;
    int32_t bestSplit = sorted.empty() ? 0 : sorted.back();
    for (int q = 1; q < 128 && !sorted.empty(); ++q) {
      // Tries 127 quantiles of the old scores instead of every value; for 1000 samples q = 64
      // tests sorted[500].
      const int32_t split = sorted[sorted.size() * q / 128];
      double hp = 0, hn = 0, lp = 0, ln = 0;
      for (size_t i = 0; i < n; ++i) {
        const bool high = prev[i] > split;
        if (set.label[i] > 0) {
          (high ? hp : lp) += w[i];
        } else {
          (high ? hn : ln) += w[i];
        }
      }
      const double z = std::sqrt(hp * hn) + std::sqrt(lp * ln);
      if (z < bestZ) bestZ = z, bestSplit = split;
    }
    double hp = 0, hn = 0, lp = 0, ln = 0;
    for (size_t i = 0; i < n; ++i) {
      const bool high = prev[i] > bestSplit;
      if (set.label[i] > 0) {
        (high ? hp : lp) += w[i];
      } else {
        (high ? hn : ln) += w[i];
      }
    }
    previous->carrySplit = bestSplit;
    previous->carryHigh = logValue(hp, hn, eps, p.valueScale);
    previous->carryLow = logValue(lp, ln, eps, p.valueScale);
    // Every sample starts from its carried value, just as walkStages replaces the score before a
    // later stage.
    for (size_t i = 0; i < n; ++i) {
      set.score[i] = prev[i] > bestSplit ? previous->carryHigh : previous->carryLow;
    }
  } else {
    set.score.assign(n, 0);
  }
  std::vector<double> w = boostWeights(set, p.valueScale);
  const int threads = std::max(1, p.threads);
  std::vector<std::vector<float>> units(threads);
  std::vector<BinnedFeature> pool(p.featuresPerRound);
  for (int round = 0; round < weakCount; ++round) {
    if (round % std::max(1, p.roundsPerPool) == 0) {
      // Seeding from stage and round makes a pool independent of what was drawn before it. All
      // rectangles are drawn on this thread before the workers start, so the thread count has no
      // influence either.
      Rng rng(p.seed ^ (uint64_t(index) << 40) ^ (uint64_t(round) << 16) ^ 0x5EEDull);
      std::vector<std::array<int8_t, 8>> rects(pool.size());
      for (auto& r : rects) randomPair(rng, r.data());
      parallelFor(static_cast<int>(pool.size()), threads, [&](int i, int tid) {
        binFeature(set, rects[i].data(), compiled, p, inv15, units[tid], &pool[i]);
      });
    }
    std::vector<Split> results(pool.size());
    parallelFor(static_cast<int>(pool.size()), threads, [&](int i, int) {
      results[i] = bestSplit(set, w, pool[i], p);
      results[i].index = i;
    });
    Split best;
    // Scanned in pool order with a strict comparison, so ties go to the lowest index and the
    // outcome does not depend on thread timing.
    for (const Split& s : results) {
      if (s.index >= 0 && s.z < best.z) best = s;
    }
    Weak weak;
    std::copy(best.rect, best.rect + 8, weak.rect);
    weak.threshold = best.threshold;
    if (best.index < 0) {  // no feature separates anything: a neutral classifier
      stage.weak.push_back(weak);
      continue;
    }
    std::vector<uint8_t> above(n);
    double ap = 0, an = 0, bp = 0, bn = 0;
    for (size_t i = 0; i < n; ++i) {
      above[i] = weakAbove(set.samples[i], weak.rect, weak.threshold, compiled, inv15);
      if (set.label[i] > 0) {
        (above[i] ? ap : bp) += w[i];
      } else {
        (above[i] ? an : bn) += w[i];
      }
    }
    weak.above = logValue(ap, an, eps, p.valueScale);
    weak.below = logValue(bp, bn, eps, p.valueScale);
    for (size_t i = 0; i < n; ++i) {
      const int32_t v = above[i] ? weak.above : weak.below;
      // The rounded integer votes are used for both score and weight, which keeps the weights in
      // step with what walkStages will add up.
      set.score[i] += v;
      w[i] *= std::exp(-set.label[i] * double(v) / p.valueScale);
    }
    normalise(w);
    stage.weak.push_back(weak);
    if (p.onRound) p.onRound(round + 1, weakCount);
  }
  std::vector<int32_t> pos;
  for (size_t i = 0; i < n; ++i) {
    if (set.label[i] > 0) pos.push_back(set.score[i]);
  }
  std::sort(pos.begin(), pos.end());
  // With minRecall 0.998 and 4600 positives, 9.2 rounds down to 9 and pos[9] becomes the
  // threshold. At most nine positives fall below it, since ties pass.
  const size_t drop = static_cast<size_t>(std::floor((1.0 - p.minRecall) * pos.size()));
  stage.threshold = pos.empty() ? 0 : pos[std::min(drop, pos.size() - 1)];
  size_t passP = 0, passN = 0, nn = 0;
  for (size_t i = 0; i < n; ++i) {
    const bool pass = set.score[i] >= stage.threshold;
    if (set.label[i] > 0) {
      passP += pass;
    } else {
      passN += pass;
      ++nn;
    }
  }
  stage.positivePass = pos.empty() ? 0 : double(passP) / pos.size();
  stage.negativePass = nn == 0 ? 0 : double(passN) / nn;
  // Until the next stage trains it, the carry passes the score's sign.
  stage.carrySplit = stage.threshold;
  stage.carryHigh = p.valueScale;
  stage.carryLow = -p.valueScale;
  return stage;
}

bool evalStages(const std::vector<Stage>& stages, int compiledCount, const Sample& s,
                const int32_t* inv15, int32_t* score) {
  bool passed = true;
  *score = 0;
  // Returning passed ends the walk at the first rejecting stage, so *score is that stage's score,
  // or the last one's if all pass. Without stages the result is true with score 0.
  walkStages(stages, compiledCount, s, inv15, [&](size_t k, int32_t v) {
    *score = v;
    passed = v >= stages[k].threshold;
    return passed;
  });
  return passed;
}

int stagesReached(const std::vector<Stage>& stages, int compiledCount, const Sample& s,
                  const int32_t* inv15, int32_t* endScore, int64_t* shortfall) {
  int reached = -1;
  *shortfall = 0;
  *endScore = 0;
  walkStages(stages, compiledCount, s, inv15, [&](size_t k, int32_t v) {
    // Only the first rejection is recorded, though the walk goes on to obtain the final score. The
    // difference is taken in 64 bits because a high threshold minus a negative score can exceed
    // 32.
    if (reached < 0 && v < stages[k].threshold) {
      reached = static_cast<int>(k);
      *shortfall = int64_t{stages[k].threshold} - v;
    }
    *endScore = v;
    return true;
  });
  return reached < 0 ? static_cast<int>(stages.size()) : reached;
}

}  // namespace qel::cascade
