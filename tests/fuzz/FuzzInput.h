// Reading a fuzz input as a stream of choices: each take consumes bytes
// from the front (zeros once the input is used up), so every input, however
// short, is a valid run and mutations of one byte change one choice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t u16() { return byte() | uint32_t{byte()} << 8; }
  uint32_t u32() { return u16() | u16() << 16; }
  // A value in lo..hi (inclusive).
  int32_t range(int32_t lo, int32_t hi) {
    const uint64_t span = uint64_t(int64_t{hi} - lo) + 1;
    return static_cast<int32_t>(lo + static_cast<int64_t>(u32() % span));
  }
  bool flag() { return (byte() & 1) != 0; }
  // The next n bytes (fewer at the end).
  std::vector<uint8_t> bytes(size_t n) {
    n = n < size_ - pos_ ? n : size_ - pos_;
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }
  // Whatever is left.
  const uint8_t* rest() const { return data_ + pos_; }
  size_t restSize() const { return size_ - pos_; }
  void skipAll() { pos_ = size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Fills a buffer with the input's remaining bytes repeated (a gradient when
// there are none), so pixel data of any size comes from short inputs.
inline void fillFrom(const Input& in, uint8_t* out, size_t n) {
  const uint8_t* src = in.rest();
  const size_t m = in.restSize();
  for (size_t i = 0; i < n; ++i) out[i] = m != 0 ? src[i % m] : static_cast<uint8_t>(i * 7);
}

// The API's pixel formats (ids 0, 1 and 3..29).
inline int32_t apiFormat(uint8_t choice) {
  static constexpr int32_t kIds[] = {0,  1,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                     16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};
  return kIds[choice % (sizeof kIds / sizeof kIds[0])];
}

}  // namespace fuzz
