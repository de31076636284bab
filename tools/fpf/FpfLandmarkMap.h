// The teachers' 68 points onto the 40 landmarks (design notes): each
// landmark is the mean of the listed 68-point indices.  Points 36-41 and
// 17-21 are on the image's left, as are the landmarks with even numbers of
// each symmetric pair.
#pragma once

#include <cmath>

namespace qel::fpf {

struct LandmarkSource {
  int count;
  int index[6];
};

inline constexpr int kLandmarks = 40;

inline constexpr LandmarkSource kFrom68[kLandmarks] = {
    {6, {36, 37, 38, 39, 40, 41}},  // 0 eye centre (image left)
    {6, {42, 43, 44, 45, 46, 47}},  // 1 eye centre (image right)
    {1, {48}},                      // 2 mouth corner
    {1, {54}},                      // 3 mouth corner
    {1, {18}},                      // 4 brow
    {1, {21}},                      // 5 brow
    {1, {22}},                      // 6 brow
    {1, {25}},                      // 7 brow
    {1, {0}},                       // 8 contour at eye level
    {1, {36}},                      // 9 eye corners 9 to 12
    {1, {39}},                      // 10
    {1, {42}},                      // 11
    {1, {45}},                      // 12
    {1, {16}},                      // 13 contour at eye level
    {1, {30}},                      // 14 nose tip
    {2, {31, 32}},                  // 15 nostril
    {2, {34, 35}},                  // 16 nostril
    {1, {62}},                      // 17 upper lip centre
    {1, {66}},                      // 18 lower lip centre
    {1, {8}},                       // 19 chin
    {2, {19, 20}},                  // 20 brow
    {2, {23, 24}},                  // 21 brow
    {2, {37, 38}},                  // 22 eyelid middles 22 to 25
    {2, {40, 41}},                  // 23
    {2, {43, 44}},                  // 24
    {2, {46, 47}},                  // 25
    {1, {2}},                       // 26 cheek
    {1, {5}},                       // 27 jaw
    {1, {14}},                      // 28 cheek
    {1, {11}},                      // 29 jaw
    {2, {49, 50}},                  // 30 lip contour 30 to 39
    {1, {51}},                      // 31
    {2, {52, 53}},                  // 32
    {1, {61}},                      // 33
    {1, {63}},                      // 34
    {1, {67}},                      // 35
    {1, {65}},                      // 36
    {2, {58, 59}},                  // 37
    {1, {57}},                      // 38
    {2, {55, 56}},                  // 39
};

// The 40 landmarks from 68 points (x, y each).
inline void mapFrom68(const double in[68][2], double out[kLandmarks][2]) {
  for (int i = 0; i < kLandmarks; ++i) {
    double x = 0, y = 0;
    for (int k = 0; k < kFrom68[i].count; ++k) {
      x += in[kFrom68[i].index[k]][0];
      y += in[kFrom68[i].index[k]][1];
    }
    out[i][0] = x / kFrom68[i].count;
    out[i][1] = y / kFrom68[i].count;
  }
}

// The teachers' consensus on the 40 landmarks: the mean of both teachers'
// 68 points (a and b), mapped.
inline void consensusFrom68(const double a[68][2], const double b[68][2],
                            double out[kLandmarks][2]) {
  double mean[68][2];
  for (int i = 0; i < 68; ++i)
    for (int c = 0; c < 2; ++c) mean[i][c] = (a[i][c] + b[i][c]) / 2;
  mapFrom68(mean, out);
}

// The mean distance of the first n points of p to those of ref, in
// inter-ocular distances of ref (points 0 and 1 the eye centres); 0 when
// ref's eyes coincide.
inline double normalisedError(const double p[][2], const double ref[][2], int n) {
  const double iod = std::hypot(ref[1][0] - ref[0][0], ref[1][1] - ref[0][1]);
  double s = 0;
  for (int i = 0; i < n; ++i) s += std::hypot(p[i][0] - ref[i][0], p[i][1] - ref[i][1]);
  return iod > 0 ? s / n / iod : 0;
}

}  // namespace qel::fpf
