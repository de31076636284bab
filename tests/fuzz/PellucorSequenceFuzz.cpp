// libFuzzer target of the codec API as a state machine: the input is a
// sequence of calls, each any exported call with arguments from the input
// (NULL or real pointers, sizes in and out of range, functions, formats,
// images and blocks of any size, memory holding JPEGs and maps made by
// earlier calls).  Whatever the order, no call may crash, read or write
// outside its arguments and buffers, or leave the heap unable to finalize.
// Seeds: tests/fuzz/seeds/PellucorSequence.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "tests/fuzz/FuzzCodec.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

// The codec gets this 3 MiB (3,145,728 bytes) of work memory once per run. No step initializes
// again, so all calls of a sequence share it, along with whatever earlier calls left allocated in
// it.
constexpr int32_t kBufferSize = 3 << 20;

// Blocks and images the API may still point at are kept to the end of the
// run (a deque never moves what it holds).
using Block = std::vector<uint8_t>;
// The four block pointers refer into blocks and start out null, meaning nothing was given yet.
// Replacing one leaves the old block alive, because the codec may still hold its address. The
// state must therefore outlive the finalize call at the end of run.
struct State {
  quelta_Pellucor h = nullptr;
  std::deque<Block> blocks;
  Block* input = nullptr;   // the JPEG given as input
  Block* output = nullptr;  // output blocks
  Block* outMap = nullptr;
  Block* inMap = nullptr;
  std::deque<fuzz::CallerImage> images;
  // Takes its own copy or temporary, moves it to the end of the deque and returns an address that
  // later calls leave valid. A vector of blocks would break this, since growing it moves the
  // blocks.
  Block* keep(Block b) {
    blocks.push_back(std::move(b));
    return &blocks.back();
  }
};
// A missing block and an empty one both become NULL, so a size of 0 reaches the codec with a NULL
// pointer and not with whatever data() gives for an empty vector.
uint8_t* dataOf(Block* b) {
  return b != nullptr && !b->empty() ? b->data() : nullptr;
}
int32_t sizeOf(Block* b) {
  return b != nullptr ? static_cast<int32_t>(b->size()) : 0;
}

// Byte 255 gives NULL and 254 an unknown name; the rest wrap onto ids 0 to 39, so 87 asks for the
// name of id 87 % 40 = 7.
const char* formatName(fuzz::Input& in) {
  const uint8_t c = in.byte();
  if (c == 255) return nullptr;
  if (c == 254) return "no such format";
  return qel_IF_getImageFormatStr(c % 40);
}

// Makes one call. The first byte decides between a NULL handle (0) and the real one, the second
// picks the call modulo 30, and the chosen case reads its arguments from what follows. Renumbering
// the cases changes what existing seeds mean.
void step(State& s, fuzz::Input& in) {
  quelta_Pellucor* h = in.byte() == 0 ? nullptr : &s.h;
  switch (in.byte() % 30) {
    case 0:
      // Only single-bit values are tried, from 1 to 256; 1 << 5 = 32 is the re-encode with maps.
      quelta_Pellucor_setFunction(h, static_cast<int32_t>(1u << in.range(0, 8)));
      break;
    case 1:
      quelta_Pellucor_setImageFormat(h, formatName(in));
      break;
    case 2: {
      char name[40];
      // The stated size may be -1 or 0 but stops at the 40 bytes that name really has, so a write
      // past the array is the codec's doing.
      quelta_Pellucor_getImageFormat(h, in.flag() ? name : nullptr, in.range(-1, 40));
      break;
    }
    case 3:
      if (s.output != nullptr) s.input = s.keep(*s.output);  // what an encode wrote
      // Half the range states one byte less than the block holds, which cuts off the end of a
      // JPEG. With no input yet this is NULL with size 0 or -1.
      quelta_Pellucor_setInputData(h, dataOf(s.input), sizeOf(s.input) - in.range(0, 1));
      break;
    case 4: {
      const int32_t w = in.range(0, 80), hh = in.range(0, 80);
      // The caller's planes are laid out in the format the API wraps them in.
      char name[40] = {};
      // Asks through the real handle even when this step's h is NULL, because the image needs a
      // layout either way. The array is zeroed so that it is a terminated string even if the call
      // writes nothing.
      quelta_Pellucor_getImageFormat(&s.h, name, sizeof name);
      s.images.emplace_back(w, hh, qel_IF_getImageFormat(name));
      fuzz::fillFrom(in, s.images.back().pixels.data(), s.images.back().pixels.size());
      if (in.flag()) {
        quelta_Pellucor_setInputImage(h, &s.images.back().data);
      } else {
        quelta_Pellucor_setOutputImage(h, &s.images.back().data);
      }
      break;
    }
    case 5:
      // Size 0 is possible and is passed on as NULL by dataOf.
      s.output = s.keep(Block(static_cast<size_t>(in.range(0, 1 << 16)), 0));
      quelta_Pellucor_setOutputData(h, dataOf(s.output), sizeOf(s.output));
      break;
    case 6:
      s.outMap = s.keep(Block(static_cast<size_t>(in.range(0, 4096)), 0));
      quelta_Pellucor_setOutputMapData(h, dataOf(s.outMap), sizeOf(s.outMap));
      break;
    case 7:
      // The map is copied, so a later operation that writes s.outMap cannot change the input map
      // while it is being read.
      if (s.outMap != nullptr) s.inMap = s.keep(*s.outMap);
      quelta_Pellucor_setInputMapData(h, dataOf(s.inMap), sizeOf(s.inMap));
      break;
    case 8: {
      // The edges are drawn independently, so left may exceed right and top may exceed bottom, as
      // in {50, 10, 20, 5}.
      const RectInt32 r{in.range(-5, 80), in.range(-5, 80), in.range(-5, 90), in.range(-5, 90)};
      quelta_Pellucor_setTargetRect(h, in.flag() ? &r : nullptr);
      break;
    }
    case 9: {
      // Each field reaches one below and one above the ranges 0 to 2, 0 to 3 and 0 to 1 that the
      // re-encode target uses.
      const PellucorDecodeParam p{in.range(-1, 3), in.range(-1, 4), in.range(-1, 2)};
      quelta_Pellucor_setDecodeParam(h, in.flag() ? &p : nullptr);
      break;
    }
    case 10: {
      const PellucorEncodeParam p{in.range(0, 17), in.range(0, 17), in.range(0, 4),
                                  in.range(-10, 300), in.range(-10, 20000)};
      quelta_Pellucor_setEncodeParam(h, in.flag() ? &p : nullptr);
      break;
    }
    case 11:
      quelta_Pellucor_setDivisionNum(h, in.range(-5, 70000));
      break;
    case 12:
      quelta_Pellucor_setReencodeOutputSize(h, in.range(-1, 120), in.range(-1, 120));
      break;
    case 13: {
      int32_t w = 0, hh = 0;
      quelta_Pellucor_getImageSize(h, in.flag() ? &w : nullptr, &hh);
      break;
    }
    case 14: {
      // With no output block sizeOf answers 0, so no n passes both tests below and s.output is
      // dereferenced only when it is set. The uncut block stays in blocks for the codec.
      int32_t n = 0;
      quelta_Pellucor_getOutputSize(h, in.flag() ? &n : nullptr);
      quelta_Pellucor_getOutputMapSize(h, &n);
      // The written part becomes the next input.
      if (n > 0 && n <= sizeOf(s.output))
        s.output = s.keep(Block(s.output->begin(), s.output->begin() + n));
      break;
    }
    case 15: {
      int32_t n = 0;
      quelta_Pellucor_getExpectedOutputSize(h, in.flag() ? &n : nullptr);
      break;
    }
    case 16: {
      int32_t w, hh, x, y;
      quelta_Pellucor_getFitSize(h, in.range(-1, 200), in.range(-1, 200), &w, &hh, &x, &y);
      break;
    }
    case 17:
      quelta_Pellucor_setTiffEndian(h, in.range(-1, 2));
      break;
    case 18:
      quelta_Pellucor_setExifMakernote(h);
      break;
    case 19:
      quelta_Pellucor_setExifThumbnail(h, in.range(-1, 300), in.range(-1, 300));
      break;
    case 20: {
      // The count stops at the four elements of v, while NULL may come with a count above 0.
      const uint16_t v[4] = {1, 2, 3, 4};
      quelta_Pellucor_setExifTagUint16(h, in.range(-1, 5), static_cast<int32_t>(in.u32()),
                                       in.flag() ? v : nullptr, in.range(-1, 4));
      break;
    }
    // Two labels double the share of this call: 16 of the 256 byte values start an operation,
    // against 8 or 9 for a call with one label.
    case 21:
    case 22:
      quelta_Pellucor_start(h);
      break;
    case 23:
    case 24: {
      int32_t progress = 0;
      // After at most 50 calls the loop gives up, so an operation may stay half done and the next
      // steps then meet it in that state.
      const int32_t calls = in.range(1, 50);
      for (int32_t i = 0; i < calls; ++i) {
        if (quelta_Pellucor_process(h, in.flag() ? &progress : nullptr) != QEL_IN_PROGRESS) break;
      }
      break;
    }
    case 25:
      quelta_Pellucor_stop(h);
      break;
    case 26: {
      const int32_t sizes[4] = {in.range(0, 9999), in.range(0, 9999), in.range(0, 9999),
                                in.range(0, 9999)};
      // This call takes the context itself and not its address, so a NULL h has to be turned into
      // a NULL context before anything is dereferenced.
      quelta_Pellucor_estimateQualityForSize(h != nullptr ? s.h : nullptr,
                                             in.flag() ? sizes : nullptr);
      break;
    }
    case 27: {
      // These calls are the inner stages of an operation, made here directly and in whatever state
      // the earlier steps left.
      PellucorContext* c = h != nullptr ? s.h : nullptr;
      int32_t progress = 0;
      switch (in.byte() % 6) {
        case 0:
          quelta_Pellucor_openInput(c);
          break;
        case 1:
          quelta_Pellucor_closeInput(c);
          break;
        case 2:
          quelta_Pellucor_openOutput(c);
          break;
        case 3:
          quelta_Pellucor_closeOutput(c);
          break;
        case 4:
          quelta_Pellucor_beginThumbnail(c);
          break;
        default:
          quelta_Pellucor_processReencode(c, &progress);
          break;
      }
      break;
    }
    case 28: {
      // Lengths stop at 4, so a codec that searched for a terminator instead of using the length
      // would read past the array.
      const char name[4] = {'a', 'b', 'c', 'd'};  // no terminator
      quelta_Pellucor_setInputFile(h, name, in.range(-1, 4));
      quelta_Pellucor_setOutputFile(h, name, in.range(-1, 4));
      break;
    }
    default:
      quelta_Pellucor_getBufferSize(formatName(in), in.range(-2, 70000), in.range(-2, 70000),
                                    in.range(-2, 70000), in.range(-2, 70000),
                                    static_cast<int32_t>(in.u32()));
      break;
  }
}

void run(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  State s;
  uint8_t* work = fuzz::workBuffer(kBufferSize);
  // Nothing from the input has reached the codec yet, so a failure here cannot be blamed on the
  // input and aborts.
  if (quelta_Pellucor_initialize(&s.h, work, kBufferSize, nullptr) != QEL_OK) std::abort();
  // Each step uses up at least its two leading bytes while input lasts, and 60 steps bound the
  // time of one run.
  for (int n = 0; n < 60 && in.restSize() > 0 && s.images.size() < 64; ++n) step(s, in);
  // The sequence may end in the middle of an operation, which is stopped before finalizing.
  if (s.h->state >= PELLUCOR_STATE_DECODE_STARTED) quelta_Pellucor_stop(&s.h);
  // Finalize has to succeed after any sequence and also clear the handle.
  if (quelta_Pellucor_finalize(&s.h) != QEL_OK || s.h != nullptr) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::runInput(data, size, 8192, run);
}
