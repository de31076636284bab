// Feature points: the list, the corner response, one point per cell, the
// stable strength sort and the refinement by cell splits.
#include "align/FeatPntList.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "AlignTestSupport.h"

namespace {

using aligntest::GreyImage;
using aligntest::TestHeap;
using Point = qel_kst_tak_FeatPnt;
using List = qel_kst_tak_FeatPntList;

// The id goes into the coordinates, x included, so a test can tell after a sort which point landed
// where.
Point pointOfStrength(int32_t strength, int32_t id) {
  return Point{id, 0, id + 1, 1, id, 0, 0, 0, strength, 0, 0};
}

// A feature image of the given size with every value v.
class FeatureImage {
 public:
  // All values start at 0, meaning no response, so a test sets only the peaks it needs.
  FeatureImage(qel_kst_tak_Heap* heap, int32_t w, int32_t h) {
    qel_kst_tak_construct_Image(&image_, heap);
    EXPECT_EQ(qel_kst_tak_Image_init(&image_, w, h, nullptr, QEL_FORMAT_INT32), 0u);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) at(x, y) = 0;
  }
  // Resizing to nothing gives the block back. Declare the image after its TestHeap: destruction
  // runs in reverse order, and the heap must still exist here.
  ~FeatureImage() { qel_kst_tak_Image_init(&image_, 0, 0, nullptr, QEL_FORMAT_NONE); }
  // The pitch counts bytes, so the row offset is added before the cast and x is applied after it,
  // in whole values.
  int32_t& at(int32_t x, int32_t y) {
    return reinterpret_cast<int32_t*>(image_.plane0 + intptr_t{y} * image_.pitch0)[x];
  }
  qel_kst_tak_Image* get() { return &image_; }

 private:
  qel_kst_tak_Image image_;
};

// A textured grey image with corners everywhere.
void texture(GreyImage& image, uint32_t seed) {
  // The identity map below makes each pixel the mean of four samples around its own position, and
  // the same seed gives the same image on every run.
  const aligntest::Texture t(seed);
  aligntest::render(*image.get(), t, [](double x, double y, double& u, double& v) {
    u = x;
    v = y;
  });
}

TEST(FeatPntList, ConstructionAddAndFullList) {
  TestHeap heap(1 << 16);
  const uint32_t before = heap.largestFree();
  List list;
  ASSERT_EQ(qel_kst_tak_construct_FeatPntList(&list, 3, heap.get()), 0u);
  EXPECT_EQ(list.capacity, 3);
  for (int32_t i = 0; i < 3; ++i) {
    const Point p = pointOfStrength(10, i);
    // A successful add returns the new count, here 1, 2 and 3, through the same result that
    // carries the error codes.
    EXPECT_EQ(qel_kst_tak_FeatPntList_add(&list, &p), QelResult(i + 1));
  }
  const Point p = pointOfStrength(10, 9);
  EXPECT_EQ(qel_kst_tak_FeatPntList_add(&list, &p), QEL_ERROR_STATE);
  // The list is still full here, so a null point has to be rejected before the capacity is looked
  // at.
  EXPECT_EQ(qel_kst_tak_FeatPntList_add(&list, nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FeatPntList_init(&list), 0u);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(qel_kst_tak_destruct_FeatPntList(&list), 0u);
  // The largest free block is back to its size before construction, which shows that destruct
  // released the array.
  EXPECT_EQ(heap.largestFree(), before);

  EXPECT_EQ(qel_kst_tak_construct_FeatPntList(&list, -1, heap.get()), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_construct_FeatPntList(nullptr, 4, heap.get()), QEL_ERROR_PARAM);
  // Capacity 0 is valid: the list has no array and counts as full from the start.
  ASSERT_EQ(qel_kst_tak_construct_FeatPntList(&list, 0, heap.get()), 0u);
  EXPECT_EQ(list.points, nullptr);
  EXPECT_EQ(qel_kst_tak_FeatPntList_add(&list, &p), QEL_ERROR_STATE);
  EXPECT_EQ(qel_kst_tak_destruct_FeatPntList(nullptr), QEL_ERROR_PARAM);
}

TEST(FeatPntList, AFailedConstructionHoldsNoCapacity) {
  TestHeap heap(4096);
  List list;
  // 10000 points need more than 4096 bytes whatever the size of one. Capacity has to read 0
  // afterwards, because add relies on it to refuse a point.
  EXPECT_EQ(qel_kst_tak_construct_FeatPntList(&list, 10000, heap.get()), QEL_ERROR_MALLOC);
  EXPECT_EQ(list.capacity, 0);
  EXPECT_EQ(list.points, nullptr);
  // Nothing is written through the missing array.
  const Point p = pointOfStrength(10, 0);
  EXPECT_EQ(qel_kst_tak_FeatPntList_add(&list, &p), QEL_ERROR_STATE);
  EXPECT_EQ(qel_kst_tak_destruct_FeatPntList(&list), 0u);
}

TEST(FeatPntList, StripSortsStablyByStrength) {
  TestHeap heap(1 << 16);
  const uint32_t before = heap.largestFree();
  List list;
  ASSERT_EQ(qel_kst_tak_construct_FeatPntList(&list, 8, heap.get()), 0u);
  const int32_t strengths[] = {5, 200, 5, 255, 0, 200, 17};
  for (int32_t i = 0; i < 7; ++i) {
    const Point p = pointOfStrength(strengths[i], i);
    qel_kst_tak_FeatPntList_add(&list, &p);
  }
  // The ids come out by strength as 255 (3), 200 (1), 200 (5), 17 (6) and 5 (0). The limit falls
  // between the two points of strength 5, so the earlier one stays and id 2 is dropped along with
  // id 4.
  ASSERT_EQ(qel_kst_tak_FeatPntList_strip(&list, 5), 0u);
  ASSERT_EQ(list.count, 5);
  const int32_t order[] = {3, 1, 5, 6, 0};  // equal strengths keep their order
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(list.points[i].x, order[i]) << i;
  // A limit of 0 is an error, not a way to empty the list; init does that.
  EXPECT_EQ(qel_kst_tak_FeatPntList_strip(&list, 0), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FeatPntList_strip(nullptr, 3), QEL_ERROR_PARAM);
  qel_kst_tak_destruct_FeatPntList(&list);
  EXPECT_EQ(heap.largestFree(), before);  // counters and copy were given back
}

TEST(FeatPntList, StripReportsAnExhaustedHeap) {
  TestHeap heap(1 << 14);
  List list;
  ASSERT_EQ(qel_kst_tak_construct_FeatPntList(&list, 4, heap.get()), 0u);
  const Point p = pointOfStrength(3, 0);
  qel_kst_tak_FeatPntList_add(&list, &p);
  // Drained only after the list has its array and its point, so the failure comes from the working
  // memory strip needs, even for a single point.
  auto taken = heap.exhaust(512);
  EXPECT_EQ(qel_kst_tak_FeatPntList_strip(&list, 1), QEL_ERROR_MALLOC);
  // A failed strip leaves the point in place.
  EXPECT_EQ(list.count, 1);
  heap.giveBack(taken);
  qel_kst_tak_destruct_FeatPntList(&list);
}

TEST(FeatPntList, CellPointIsTheLastMaximumAndThresholded) {
  TestHeap heap(1 << 16);
  FeatureImage f(heap.get(), 10, 10);
  List list;
  qel_kst_tak_construct_FeatPntList(&list, 8, heap.get());
  f.at(2, 3) = 100;  // isqrt(isqrt(100)) = 3: strength 3
  f.at(4, 3) = 100;  // equal maximum, later in scan order
  const RectInt32 cell{0, 0, 20, 20};
  // With the threshold a strength below 6 gives no point.
  EXPECT_EQ(qel_kst_tak_FeatPntList_addFeatPnt(&list, &cell, f.get(), 2, 1, 32768),
            QEL_ERROR_STATE);
  // The fifth argument switches the threshold and the last is the gain, with 32768 standing for 1.
  // The later peak at grid (4, 3) wins the tie, and step 2 turns it into image position (8, 6).
  ASSERT_EQ(qel_kst_tak_FeatPntList_addFeatPnt(&list, &cell, f.get(), 2, 0, 32768), 1u);
  const Point& p = list.points[0];
  EXPECT_EQ(p.x, 8);
  EXPECT_EQ(p.y, 6);
  EXPECT_EQ(p.strength, 3);
  // The point keeps the bounds of its cell; div gets only an index and needs them to split the
  // cell.
  EXPECT_EQ(p.x1, 20);
  // A gain doubles the strength and the strongest response saturates at 255.
  f.at(1, 1) = 1 << 30;
  // The root of 2^30 is 32768 and the root of that is 181; doubled it is 362, which is cut to 255.
  ASSERT_EQ(qel_kst_tak_FeatPntList_addFeatPnt(&list, &cell, f.get(), 2, 1, 2 * 32768), 2u);
  EXPECT_EQ(list.points[1].strength, 255);
  // A cell without response gives no point.
  FeatureImage flat(heap.get(), 10, 10);
  EXPECT_EQ(qel_kst_tak_FeatPntList_addFeatPnt(&list, &cell, flat.get(), 2, 0, 32768),
            QEL_ERROR_STATE);
  qel_kst_tak_destruct_FeatPntList(&list);
}

TEST(FeatPntList, CellArgumentsAreChecked) {
  TestHeap heap(1 << 16);
  FeatureImage f(heap.get(), 10, 10);
  GreyImage grey(heap.get(), 10, 10);
  List list;
  qel_kst_tak_construct_FeatPntList(&list, 8, heap.get());
  const RectInt32 ok{0, 0, 8, 8};
  // Bounds are divided by the step and ends are exclusive. At step 2 the 10 x 10 values cover
  // image positions 0 to 19: 4 and 5 both map to 2 and leave nothing, while 22 maps to 11, past
  // the last column.
  const RectInt32 bad[] = {{4, 0, 5, 8},     // empty on the grid of step 2
                           {-4, 0, 8, 8},    // left of the feature image
                           {0, 0, 22, 8},    // right of it
                           {0, 10, 8, 30}};  // below it
  for (const RectInt32& cell : bad) {
    EXPECT_EQ(qel_kst_tak_FeatPntList_addFeatPnt(&list, &cell, f.get(), 2, 0, 32768),
              QEL_ERROR_PARAM);
  }
  // A UINT8 image has one byte per value, so reading it as INT32 would run past its rows; the
  // format is checked first.
  EXPECT_EQ(qel_kst_tak_FeatPntList_addFeatPnt(&list, &ok, grey.get(), 2, 0, 32768),
            QEL_ERROR_PARAM);
  // The cell bounds are divided by the step, so 0 must be refused.
  EXPECT_EQ(qel_kst_tak_FeatPntList_addFeatPnt(&list, &ok, f.get(), 0, 0, 32768), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FeatPntList_addFeatPnt(&list, nullptr, f.get(), 2, 0, 32768),
            QEL_ERROR_PARAM);
  qel_kst_tak_destruct_FeatPntList(&list);
}

TEST(FeatPntList, DivSplitsACellIntoQuadrants) {
  TestHeap heap(1 << 16);
  FeatureImage f(heap.get(), 16, 16);
  List list;
  qel_kst_tak_construct_FeatPntList(&list, 8, heap.get());
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 16; ++x) f.at(x, y) = 4096 + x + 16 * y;  // strength 8
  // Values rise in scan order from 4096 to 4351, so the maximum of a cell is its last value. The
  // double root is 8 at both ends, which passes the threshold of 6 in the whole cell and in each
  // quadrant.
  const RectInt32 whole{0, 0, 32, 32};
  ASSERT_EQ(qel_kst_tak_FeatPntList_addFeatPnt(&list, &whole, f.get(), 2, 1, 32768), 1u);
  // Returns 0 rather than the count. One slot is reused, so the split needs three free places.
  ASSERT_EQ(qel_kst_tak_FeatPntList_div(&list, 0, f.get(), 2, 32768), 0u);
  ASSERT_EQ(list.count, 4);
  // The first point is replaced by the last quadrant's; the others follow in
  // quadrant order.
  std::set<std::pair<int32_t, int32_t>> cells;
  for (int32_t i = 0; i < 4; ++i) cells.insert({list.points[i].x0, list.points[i].y0});
  EXPECT_EQ(cells, (std::set<std::pair<int32_t, int32_t>>{{0, 0}, {16, 0}, {0, 16}, {16, 16}}));
  // Slots 0 to 2 are checked by position; together with the set above this leaves (0, 16) for slot
  // 3.
  EXPECT_EQ(list.points[0].x0, 16);
  EXPECT_EQ(list.points[0].y0, 16);
  EXPECT_EQ(list.points[1].x0, 0);
  EXPECT_EQ(list.points[1].y0, 0);
  EXPECT_EQ(list.points[2].x0, 16);
  EXPECT_EQ(list.points[2].y0, 0);

  // A cell narrower than twice the step is not split.
  List narrow;
  qel_kst_tak_construct_FeatPntList(&narrow, 8, heap.get());
  // Width 3 is below 2 * 2. Half of it would be one pixel, and 0 / 2 to 1 / 2 is an empty range on
  // the grid.
  const RectInt32 thin{0, 0, 3, 32};
  ASSERT_EQ(qel_kst_tak_FeatPntList_addFeatPnt(&narrow, &thin, f.get(), 2, 1, 32768), 1u);
  const Point before = narrow.points[0];
  EXPECT_EQ(qel_kst_tak_FeatPntList_div(&narrow, 0, f.get(), 2, 32768), QEL_ERROR_STATE);
  EXPECT_EQ(narrow.count, 1);
  EXPECT_EQ(narrow.points[0].x, before.x);
  // The index must be below the count, so 1 is already out of range for a list of one point.
  EXPECT_EQ(qel_kst_tak_FeatPntList_div(&narrow, 1, f.get(), 2, 32768), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FeatPntList_div(&narrow, -1, f.get(), 2, 32768), QEL_ERROR_PARAM);
  qel_kst_tak_destruct_FeatPntList(&narrow);
  qel_kst_tak_destruct_FeatPntList(&list);
}

TEST(FeatPntList, ResponseGridAndMargins) {
  TestHeap heap(1 << 20);
  GreyImage image(heap.get(), 64, 48);
  texture(image, 2);
  qel_kst_tak_Image f;
  qel_kst_tak_construct_Image(&f, heap.get());
  // The arguments after the images are the grid step, the block size and the summing window. Grid
  // value (x, y) belongs to pixel (4x, 4y), so the last column is pixel 60.
  ASSERT_EQ(qel_kst_tak_calcFeatImage(&f, image.get(), 4, 7, 4), 0u);
  EXPECT_EQ(f.format, QEL_FORMAT_INT32);
  EXPECT_EQ(f.width, 63 / 4 + 1);
  EXPECT_EQ(f.height, 47 / 4 + 1);
  // h = 3, g0 = 0, gxEnd = 15, gyEnd = 11: responses at 1..14 x 1..10 only.
  auto at = [&](int32_t x, int32_t y) {
    return reinterpret_cast<const int32_t*>(f.plane0 + intptr_t{y} * f.pitch0)[x];
  };
  int32_t nonZero = 0;
  for (int32_t y = 0; y < f.height; ++y) {
    for (int32_t x = 0; x < f.width; ++x) {
      const bool inside = x >= 1 && x <= 14 && y >= 1 && y <= 10;
      if (!inside) {
        EXPECT_EQ(at(x, y), 0) << x << "," << y;
      }
      // A Harris value is negative along plain edges, but none may be stored so, because the
      // strength is taken as a root of it.
      EXPECT_GE(at(x, y), 0);
      nonZero += at(x, y) > 0;
    }
  }
  // The inner area has 14 x 10 = 140 values, so more than half must respond; an image of zeros
  // would pass the other checks.
  EXPECT_GT(nonZero, 70);
  // One argument is wrong in each call: the window, the step, the block size, then a source that
  // is INT32 and also the destination.
  EXPECT_EQ(qel_kst_tak_calcFeatImage(&f, image.get(), 4, 7, 3), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_calcFeatImage(&f, image.get(), 0, 7, 4), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_calcFeatImage(&f, image.get(), 4, 1, 4), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_calcFeatImage(&f, &f, 4, 7, 4), QEL_ERROR_PARAM);
  qel_kst_tak_Image_init(&f, 0, 0, nullptr, QEL_FORMAT_NONE);
}

TEST(FeatPntList, ResponseStaysInsideSmallBlockGrids) {
  // Blocks of 2 with step 1 put grid points one pixel from the border; the
  // response must not read outside an exactly sized external image.
  std::vector<uint8_t> pixels(30 * 20);
  std::mt19937 rng(3);
  for (auto& p : pixels) p = uint8_t(rng());
  TestHeap heap(1 << 16);
  qel_kst_tak_Image image, f;
  qel_kst_tak_construct_Image(&image, heap.get());
  qel_kst_tak_construct_Image(&f, heap.get());
  // The assertions see only the result code. A stray read shows up under a memory checker, which
  // is why the pixels sit in a vector of exact size and not in the test heap, where neighbouring
  // bytes are valid memory.
  ASSERT_EQ(qel_kst_tak_Image_init(&image, 30, 20, pixels.data(), QEL_FORMAT_UINT8), 0u);
  for (int32_t block : {2, 3}) {
    ASSERT_EQ(qel_kst_tak_calcFeatImage(&f, &image, 1, block, 4), 0u);
  }
  // Only f is released; the pixels of image belong to the vector.
  qel_kst_tak_Image_init(&f, 0, 0, nullptr, QEL_FORMAT_NONE);
}

TEST(FeatPntList, StrongCornersKeepTheirResponse) {
  // A black and white corner: the gradient sums reach about 10^5, so the
  // Harris products exceed the 32-bit range.
  TestHeap heap(1 << 20);
  GreyImage image(heap.get(), 40, 40);
  image.fill([](int x, int y) { return (x >= 20) != (y >= 20) ? 255 : 0; });
  qel_kst_tak_Image f;
  qel_kst_tak_construct_Image(&f, heap.get());
  ASSERT_EQ(qel_kst_tak_calcFeatImage(&f, image.get(), 2, 7, 4), 0u);
  // Grid index 10 at step 2 is pixel 20, where the four squares meet.
  const int32_t corner = reinterpret_cast<const int32_t*>(f.plane0 + 10 * f.pitch0)[10];
  // Sums at (20, 20): every one of the 16 points has |gx| or |gy| = 255.
  int64_t sxx = 0, syy = 0, sxy = 0;
  // The window of 4 starts one pixel before the grid point. gx is 255 or -255 in columns 19 and
  // 20, eight points in all, so sxx is 8 * 65025 / 4 = 130050. syy is the same by symmetry, and
  // the products gx * gy cancel to 0.
  for (int v = 19; v <= 22; ++v)
    for (int u = 19; u <= 22; ++u) {
      auto px = [&](int x, int y) { return int64_t(aligntest::pixel(*image.get(), x, y)); };
      const int64_t gx = px(u + 1, v) - px(u - 1, v), gy = px(u, v + 1) - px(u, v - 1);
      sxx += gx * gx, syy += gy * gy, sxy += gx * gy;
    }
  sxx >>= 2, syy >>= 2, sxy >>= 2;
  // 46340 is the largest integer whose square fits in 32 signed bits, so these two checks prove
  // that the product overflows them.
  ASSERT_GT(sxx, 46340);
  ASSERT_GT(syy, 46340);
  // 130050^2 - 260100^2 / 16 = 12684751875, well beyond INT32_MAX, so the stored response must be
  // saturated and not wrapped.
  const int64_t r = sxx * syy - sxy * sxy - (((sxx + syy) * (sxx + syy)) >> 4);
  EXPECT_EQ(corner, int32_t(std::min<int64_t>(r, INT32_MAX)));
  EXPECT_GT(corner, 0);

  // The corner is the strongest point of the image (32 points: 7-pixel
  // cells on a grid of step 2).
  List list;
  qel_kst_tak_construct_FeatPntList(&list, 64, heap.get());
  ASSERT_EQ(qel_kst_tak_calcFeatPntList(&list, image.get(), 32, 7, 1, 32768, 4), 0u);
  ASSERT_GE(list.count, 1);
  // By the same sums, grid points 18 and 20 tie at the saturated value. The cell from 14 to 21
  // ends before grid index 21 / 2 = 10, so its own point can be no further than 18; hence the
  // tolerance of one step.
  EXPECT_NEAR(list.points[0].x, 20, 2);
  EXPECT_NEAR(list.points[0].y, 20, 2);
  qel_kst_tak_destruct_FeatPntList(&list);
  qel_kst_tak_Image_init(&f, 0, 0, nullptr, QEL_FORMAT_NONE);
}

// The expected cells fit the integer root of w * h / n, at least 4, and the steps fit a quarter of
// the cell held within 2 to 8. For 1024 x 768 and 128 points the root of 6144 gives 78, and 78 / 4
// = 19 is cut to 8.
TEST(FeatPntList, GridPlans) {
  struct Plan {
    int32_t w, h, n, cell, step;
  };
  for (const Plan& p :
       {Plan{1024, 768, 128, 78, 8}, Plan{126, 94, 32, 19, 4}, Plan{60, 60, 64, 7, 2},
        Plan{24, 24, 1000, 4, 2}, Plan{511, 383, 64, 55, 8}, Plan{200, 200, 100, 20, 5}}) {
    const qel::FeatGridPlan plan = qel::featGridPlan(p.w, p.h, p.n);
    EXPECT_EQ(plan.cell, p.cell) << p.w << "x" << p.h;
    EXPECT_EQ(plan.step, p.step) << p.w << "x" << p.h;
  }
}

TEST(FeatPntList, PointsOfA1024x768Image) {
  TestHeap heap(8 << 20);
  GreyImage image(heap.get(), 1024, 768);
  texture(image, 5);
  List list;
  ASSERT_EQ(qel_kst_tak_construct_FeatPntList(&list, 256, heap.get()), 0u);
  // Measured after the list has its array, so only the temporary memory of the calculation is
  // compared.
  const uint32_t before = heap.largestFree();
  ASSERT_EQ(qel_kst_tak_calcFeatPntList(&list, image.get(), 128, 7, 0, 32768, 4), 0u);
  EXPECT_EQ(heap.largestFree(), before);  // the feature image was released
  // 14 x 10 cells of 78 pixels, the last column 10 wide, the last row 66
  // high: 140 candidates stripped to 128.
  EXPECT_EQ(list.count, 128);
  std::set<int32_t> columns, rows;
  for (int32_t i = 0; i < list.count; ++i) {
    const Point& p = list.points[i];
    EXPECT_EQ(p.x0 % 78, 0);
    EXPECT_EQ(p.y0 % 78, 0);
    EXPECT_EQ(p.x1 - p.x0, p.x0 == 13 * 78 ? 10 : 78);
    EXPECT_EQ(p.y1 - p.y0, p.y0 == 9 * 78 ? 66 : 78);
    // The grid has step 8 and cells do not start on it: a cell at 78 maps to grid index 9, so its
    // point may lie at 72, six pixels before the cell.
    EXPECT_EQ(p.x % 8, 0);
    EXPECT_EQ(p.y % 8, 0);
    // The cell is mapped to the grid by truncating division.
    EXPECT_GE(p.x, p.x0 / 8 * 8);
    EXPECT_LT(p.x, p.x1);
    EXPECT_GE(p.y, p.y0 / 8 * 8);
    EXPECT_LT(p.y, p.y1);
    // Strongest first, with ties allowed.
    if (i > 0) {
      EXPECT_LE(p.strength, list.points[i - 1].strength);
    }
    columns.insert(p.x0);
    rows.insert(p.y0);
  }
  // Upper bounds only, since the strip may drop all the points of a row or column.
  EXPECT_LE(columns.size(), 14u);
  EXPECT_LE(rows.size(), 10u);
  qel_kst_tak_destruct_FeatPntList(&list);
}

TEST(FeatPntList, ImagesWithoutPoints) {
  TestHeap heap(1 << 20);
  List list;
  qel_kst_tak_construct_FeatPntList(&list, 64, heap.get());
  GreyImage flat(heap.get(), 100, 100);
  flat.fill([](int, int) { return 77; });
  // Without gradients no cell yields a point, so refinement has nothing to split; the call still
  // succeeds.
  EXPECT_EQ(qel_kst_tak_calcFeatPntList(&list, flat.get(), 32, 7, 1, 32768, 4), 0u);
  EXPECT_EQ(list.count, 0);
  GreyImage narrow(heap.get(), 23, 100);
  texture(narrow, 1);
  // A side of 23 is too short and gives an empty list with no error, while 24 x 24 below does
  // yield points.
  EXPECT_EQ(qel_kst_tak_calcFeatPntList(&list, narrow.get(), 32, 7, 1, 32768, 4), 0u);
  EXPECT_EQ(list.count, 0);
  GreyImage small(heap.get(), 24, 24);
  texture(small, 1);
  EXPECT_EQ(qel_kst_tak_calcFeatPntList(&list, small.get(), 4, 7, 0, 32768, 4), 0u);
  EXPECT_GT(list.count, 0);
  // The list still holds points from the call before, so this shows that asking for none clears
  // it.
  EXPECT_EQ(qel_kst_tak_calcFeatPntList(&list, small.get(), 0, 7, 0, 32768, 4), 0u);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(qel_kst_tak_calcFeatPntList(&list, small.get(), -1, 7, 0, 32768, 4), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_calcFeatPntList(&list, small.get(), 4, 7, 0, 32768, 5), QEL_ERROR_PARAM);
  qel_kst_tak_destruct_FeatPntList(&list);
}

TEST(FeatPntList, RefinementSplitsCellsWhenTooFewSurvive) {
  // Strong texture only in the top-left quarter: its few cells are split to
  // reach more points.
  TestHeap heap(1 << 22);
  GreyImage image(heap.get(), 256, 256);
  const aligntest::Texture t(8);
  // The texture stays within 18 to 238 and the rest is flat, so responses come only from the
  // quarter and its border.
  image.fill([&](int x, int y) { return x < 128 && y < 128 ? int(t(x, y)) : 90; });
  List plain, refined;
  qel_kst_tak_construct_FeatPntList(&plain, 64, heap.get());
  qel_kst_tak_construct_FeatPntList(&refined, 64, heap.get());
  ASSERT_EQ(qel_kst_tak_calcFeatPntList(&plain, image.get(), 32, 7, 0, 32768, 4), 0u);
  ASSERT_EQ(qel_kst_tak_calcFeatPntList(&refined, image.get(), 32, 7, 1, 32768, 4), 0u);
  // 256 x 256 for 32 points gives 45-pixel cells. Those starting at 0, 45 and 90 reach the
  // texture, 3 x 3 = 9, so 16 is a loose bound.
  EXPECT_LE(plain.count, 16);  // at most the cells that hold texture
  EXPECT_GT(refined.count, plain.count);
  // The requested number is the limit, although the list has room for 64.
  EXPECT_LE(refined.count, 32);
  for (int32_t i = 0; i < refined.count; ++i) {
    // The border at 128 responds too. With step 8 the next grid position is 136, whose window sees
    // only flat grey.
    EXPECT_LT(refined.points[i].x, 132);
    // Points made by splitting must meet the same threshold of 6 as the others.
    EXPECT_GE(refined.points[i].strength, 6);
  }
  qel_kst_tak_destruct_FeatPntList(&plain);
  qel_kst_tak_destruct_FeatPntList(&refined);
}

}  // namespace
