// The least-squares similarity between two point sets, as the table
// generators place a face's points on a layout: q = [a -b; b a] p + t.
#pragma once

namespace kestrilon_tools {

struct Similarity {
  double a = 1, b = 0, tx = 0, ty = 0;
};

// The similarity taking the n points p nearest (in squared distance) onto
// the points q: centroids matched, rotation and scale from the centred sums.
inline Similarity fitSimilarity(const double p[][2], const double q[][2], int n) {
  double pcx = 0, pcy = 0, qcx = 0, qcy = 0;
  for (int i = 0; i < n; ++i) {
    pcx += p[i][0], pcy += p[i][1], qcx += q[i][0], qcy += q[i][1];
  }
  pcx /= n, pcy /= n, qcx /= n, qcy /= n;
  double sxx = 0, sa = 0, sb = 0;
  for (int i = 0; i < n; ++i) {
    const double px = p[i][0] - pcx, py = p[i][1] - pcy;
    const double qx = q[i][0] - qcx, qy = q[i][1] - qcy;
    sxx += px * px + py * py;
    sa += px * qx + py * qy;
    sb += px * qy - py * qx;
  }
  Similarity s;
  s.a = sa / sxx;
  s.b = sb / sxx;
  s.tx = qcx - (s.a * pcx - s.b * pcy);
  s.ty = qcy - (s.b * pcx + s.a * pcy);
  return s;
}

}  // namespace kestrilon_tools
