// A small entropy encoder for the Huffman decoding tests, written from the
// coding rules of ITU-T T.81 (F.1.2 sequential, G.1.2 progressive): it turns
// coefficient blocks into the bytes of an entropy-coded segment with
// stuffing and restart markers, so that the decoder's results can be checked
// against the blocks they came from.  Blocks are in the codec's transposed
// storage order; positions in a band are zigzag positions.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "jpeg/JpegZigzag.h"

namespace jpeg_test {

using Block = std::array<int16_t, 64>;

// A DHT table: code counts per length and the symbols in code order.
struct DhtTable {
  uint8_t counts[16] = {};
  std::vector<uint8_t> symbols;
};

// Canonical codes of a table (T.81 C.2), indexed by symbol; length 0 for a
// symbol the table does not hold.
struct CodeBook {
  uint32_t code[256] = {};
  int length[256] = {};
  explicit CodeBook(const DhtTable& dht) {
    uint32_t next = 0;
    size_t k = 0;
    for (int l = 1; l <= 16; ++l) {
      for (int i = 0; i < dht.counts[l - 1]; ++i) {
        code[dht.symbols[k]] = next++;
        length[dht.symbols[k]] = l;
        ++k;
      }
      next <<= 1;
    }
  }
};

// The luminance DC table of T.81 Table K.3: categories 0 to 11.
inline DhtTable dcDht() {
  DhtTable s;
  const uint8_t counts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1};
  for (int i = 0; i < 16; ++i) s.counts[i] = counts[i];
  for (uint8_t v = 0; v < 12; ++v) s.symbols.push_back(v);
  return s;
}

// A table holding every byte value, with codes of 2 to 12 bits, so that any
// run/size or end-of-band symbol can be coded and both the lookahead and the
// long list are used.  The symbols are spread over the lengths.
inline DhtTable fullDht() {
  DhtTable s;
  const uint8_t counts[16] = {0, 1, 1, 2, 3, 4, 6, 8, 16, 32, 64, 119};
  for (int i = 0; i < 16; ++i) s.counts[i] = counts[i];
  for (int i = 0; i < 256; ++i) s.symbols.push_back(static_cast<uint8_t>((i * 167 + 13) & 0xFF));
  return s;
}

// Number of significant bits of |v|.
inline int category(int v) {
  int n = 0;
  for (unsigned a = static_cast<unsigned>(std::abs(v)); a != 0; a >>= 1) ++n;
  return n;
}

// Bits collected most significant first; bytes come out stuffed.
class BitSink {
 public:
  void bits(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) pending_.push_back(static_cast<uint8_t>((value >> i) & 1));
  }
  void symbol(const CodeBook& book, int s) {
    if (book.length[s] == 0) std::abort();  // the test table must hold it
    bits(book.code[s], book.length[s]);
  }
  // The magnitude bits of a value of category s (negative: one's complement).
  void magnitude(int v, int s) {
    bits(static_cast<uint32_t>(v >= 0 ? v : v - 1) & ((1u << s) - 1), s);
  }
  // Pads to a byte with 1-bits and appends the restart marker n (0..7).
  void restart(int n) {
    flush();
    bytes_.push_back(0xFF);
    bytes_.push_back(static_cast<uint8_t>(0xD0 + n));
  }
  // Everything, padded, followed by an end-of-image marker.
  std::vector<uint8_t> finish() {
    flush();
    bytes_.push_back(0xFF);
    bytes_.push_back(0xD9);
    return bytes_;
  }
  size_t bitCount() const { return 8 * bytes_.size() + pending_.size(); }

 private:
  void flush() {
    while (pending_.size() % 8 != 0) pending_.push_back(1);
    for (size_t i = 0; i < pending_.size(); i += 8) {
      uint8_t b = 0;
      for (size_t j = 0; j < 8; ++j) b = static_cast<uint8_t>((b << 1) | pending_[i + j]);
      bytes_.push_back(b);
      if (b == 0xFF) bytes_.push_back(0x00);
    }
    pending_.clear();
  }
  std::vector<uint8_t> pending_;
  std::vector<uint8_t> bytes_;
};

inline int16_t at(const Block& b, int k) {
  return b[qel::kJpegZigzag[static_cast<size_t>(k)]];
}

// Sequential coding of one block (T.81 F.1.2).
inline void encodeSequential(BitSink& sink, const CodeBook& dc, const CodeBook& ac,
                             const Block& block, int& predictor) {
  const int diff = block[0] - predictor;
  predictor = block[0];
  const int s = category(diff);
  sink.symbol(dc, s);
  sink.magnitude(diff, s);
  int run = 0;
  for (int k = 1; k < 64; ++k) {
    const int v = at(block, k);
    if (v == 0) {
      ++run;
      continue;
    }
    for (; run > 15; run -= 16) sink.symbol(ac, 0xF0);
    const int size = category(v);
    sink.symbol(ac, (run << 4) | size);
    sink.magnitude(v, size);
    run = 0;
  }
  if (run > 0) sink.symbol(ac, 0x00);
}

// First DC pass with point transform al.
inline void encodeDcFirst(BitSink& sink, const CodeBook& dc, const Block& block, int& predictor,
                          int al) {
  const int value = block[0] >> al;
  const int diff = value - predictor;
  predictor = value;
  const int s = category(diff);
  sink.symbol(dc, s);
  sink.magnitude(diff, s);
}

inline void encodeDcRefine(BitSink& sink, const Block& block, int al) {
  sink.bits(static_cast<uint32_t>(block[0] >> al) & 1, 1);
}

// The point transform of an AC coefficient: its magnitude shifted, the sign kept.
inline int transformed(int v, int al) {
  return v >= 0 ? v >> al : -((-v) >> al);
}

// First AC pass over the band ss..se with point transform al; end-of-band
// runs are carried across blocks until flushed.
class AcFirstEncoder {
 public:
  AcFirstEncoder(BitSink& sink, const CodeBook& ac, int ss, int se, int al)
      : sink_(sink), ac_(ac), ss_(ss), se_(se), al_(al) {}

  void block(const Block& b) {
    int run = 0;
    for (int k = ss_; k <= se_; ++k) {
      const int v = transformed(at(b, k), al_);
      if (v == 0) {
        ++run;
        continue;
      }
      flushRun();
      for (; run > 15; run -= 16) sink_.symbol(ac_, 0xF0);
      const int size = category(v);
      sink_.symbol(ac_, (run << 4) | size);
      sink_.magnitude(v, size);
      run = 0;
    }
    if (run > 0 && ++eobRun_ == 0x7FFF) flushRun();
  }
  void flushRun() {
    if (eobRun_ == 0) return;
    const int r = category(eobRun_) - 1;
    sink_.symbol(ac_, r << 4);
    sink_.bits(static_cast<uint32_t>(eobRun_) & ((1u << r) - 1), r);
    eobRun_ = 0;
  }

 private:
  BitSink& sink_;
  const CodeBook& ac_;
  int ss_, se_, al_;
  int eobRun_ = 0;
};

// Refinement AC pass (T.81 G.1.2.3): correction bits of coefficients that
// were already non-zero travel behind the next symbol, or behind the
// end-of-band run that covers them.
class AcRefineEncoder {
 public:
  AcRefineEncoder(BitSink& sink, const CodeBook& ac, int ss, int se, int al)
      : sink_(sink), ac_(ac), ss_(ss), se_(se), al_(al) {}

  void block(const Block& b) {
    int magnitudes[64] = {};
    int lastNew = -1;  // position of the last coefficient that becomes non-zero here
    for (int k = ss_; k <= se_; ++k) {
      magnitudes[k] = std::abs(at(b, k)) >> al_;
      if (magnitudes[k] == 1) lastNew = k;
    }
    int run = 0;
    std::vector<uint8_t> corrections;
    for (int k = ss_; k <= se_; ++k) {
      const int m = magnitudes[k];
      if (m == 0) {
        ++run;
        continue;
      }
      while (run > 15 && k <= lastNew) {
        flushRun();
        sink_.symbol(ac_, 0xF0);
        run -= 16;
        for (uint8_t c : corrections) sink_.bits(c, 1);
        corrections.clear();
      }
      if (m > 1) {
        corrections.push_back(static_cast<uint8_t>(m & 1));
        continue;
      }
      flushRun();
      sink_.symbol(ac_, (run << 4) | 1);
      sink_.bits(at(b, k) > 0 ? 1 : 0, 1);
      for (uint8_t c : corrections) sink_.bits(c, 1);
      corrections.clear();
      run = 0;
    }
    if (run > 0 || !corrections.empty()) {
      ++eobRun_;
      pendingCorrections_.insert(pendingCorrections_.end(), corrections.begin(), corrections.end());
      if (eobRun_ == 0x7FFF || pendingCorrections_.size() > 900) flushRun();
    }
  }
  void flushRun() {
    if (eobRun_ == 0) return;
    const int r = category(eobRun_) - 1;
    sink_.symbol(ac_, r << 4);
    sink_.bits(static_cast<uint32_t>(eobRun_) & ((1u << r) - 1), r);
    for (uint8_t c : pendingCorrections_) sink_.bits(c, 1);
    pendingCorrections_.clear();
    eobRun_ = 0;
  }

 private:
  BitSink& sink_;
  const CodeBook& ac_;
  int ss_, se_, al_;
  int eobRun_ = 0;
  std::vector<uint8_t> pendingCorrections_;
};

}  // namespace jpeg_test
