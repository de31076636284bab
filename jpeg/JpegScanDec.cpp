#include "jpeg/JpegScanDec.h"

#include <cstring>

#include "jpeg/JpegDec.h"

namespace {

void pointRowsAt(qel_JpegScanDec* scan, int32_t row, int32_t state) {
  scan->rowReader[row] = &scan->readers[state];
  scan->rowDcPredictors[row] = scan->dcPredictors[state];
  scan->rowEobRun[row] = &scan->eobRun[state];
  scan->rowRestartCountdown[row] = &scan->restartCountdown[state];
}

void reset(qel_JpegScanDec* scan, const qel_JpegScanHeader* header, qel_JpegDec* decoder) {
  if (header != nullptr) {
    scan->header = *header;
  } else {
    std::memset(&scan->header, 0, sizeof scan->header);
  }
  scan->decoder = decoder;
  scan->failsToRead = 0;
  for (int32_t r = 0; r < 4; ++r) {
    scan->rowReader[r] = nullptr;
    scan->rowDcPredictors[r] = nullptr;
    scan->rowEobRun[r] = nullptr;
    scan->rowRestartCountdown[r] = nullptr;
  }
  for (int32_t i = 0; i < 3; ++i) scan->dcTable[i] = scan->acTable[i] = nullptr;
  for (int32_t i = 0; i < 12; ++i) {
    scan->coefficientBlockOf[i] = nullptr;
    scan->sampleBlockOf[i] = nullptr;
  }
  scan->restartInterval = 0;
  scan->restartCountdown[0] = scan->restartCountdown[1] = 0;
  scan->decodeBlock = nullptr;
  std::memset(scan->dcPredictors, 0, sizeof scan->dcPredictors);
  scan->eobRun[0] = scan->eobRun[1] = 0;
  qel_JpegBitIStream_close(&scan->readers[0]);
  qel_JpegBitIStream_close(&scan->readers[1]);
}

// Opens a reader at position p of the decoder's stream and puts the stream
// back there, since every reader of the picture shares it.  A reader primed
// past the end of the data is still usable: its decoder fails when it
// consumes a missing bit.
void openReader(qel_JpegBitIStream* reader, qel_IStream* stream, uint32_t p) {
  qel_JpegBitIStream_open(reader, stream, 0);
  qel::streamSeek(stream, p);
}

QelResult bindComponents(qel_JpegScanDec* scan, qel_JpegDec* d) {
  const bool multiScan = qel::jpegMultiScan(d);
  const qel_JpegScanHeader& h = scan->header;
  for (int32_t i = 0; i < h.Ns; ++i) {
    const int32_t id = h.componentIds[i];
    const int32_t m = id - d->firstComponentId;
    if (m < 0 || m > 2) return QEL_ERROR_IO;
    const qel_JpegDecComponent& c = d->components[id];
    if (c.hSampling == 0) return QEL_ERROR_IO;  // not a component of the frame
    scan->dcTable[i] = d->dcTables[h.dcTableIndices[i]];
    scan->acTable[i] = d->acTables[h.acTableIndices[i]];
    const bool needDc = !multiScan || h.Ss == 0;
    const bool needAc = !multiScan || h.Se > 0;
    if ((needDc && scan->dcTable[i] == nullptr) || (needAc && scan->acTable[i] == nullptr)) {
      return QEL_ERROR_IO;
    }
    for (int32_t j = 0; j < c.hSampling * c.vSampling; ++j) {
      scan->coefficientBlockOf[4 * i + j] = d->coefficientBlocks[4 * m + j];
      scan->sampleBlockOf[4 * i + j] = d->sampleBlocks[4 * m + j];
    }
  }
  return QEL_OK;
}

qel_JpegDecHuffmanFunc blockDecoderFor(const qel_JpegDec* d, const qel_JpegScanHeader& h) {
  if (d->frameType == qel::kJpegFrameSof0) return qel_JpegDecHuffmanFuncBaseline_decodeHuffman;
  if (h.Ah == h.Al + 1) return qel_JpegDecHuffmanFuncProgressiveRefine_decodeHuffman;
  return qel_JpegDecHuffmanFuncProgressiveFirst_decodeHuffman;
}

}  // namespace

QEL_API QelResult qel_construct_JpegScanDec(qel_JpegScanDec* scan, qel_Heap* heap) {
  std::memset(scan, 0, sizeof *scan);
  const QelResult rc = qel_construct_JpegBitIStream(&scan->readers[0], heap) |
                       qel_construct_JpegBitIStream(&scan->readers[1], heap);
  reset(scan, nullptr, nullptr);
  return rc;
}

QEL_API QelResult qel_destruct_JpegScanDec(qel_JpegScanDec* scan) {
  qel_destruct_JpegBitIStream(&scan->readers[0]);
  qel_destruct_JpegBitIStream(&scan->readers[1]);
  return QEL_OK;
}

QEL_API QelResult qel_JpegScanDec_init(qel_JpegScanDec* scan, const qel_JpegScanHeader* header,
                                       qel_JpegDec* decoder) {
  reset(scan, header, decoder);
  if (header == nullptr || decoder == nullptr) return QEL_OK;
  qel_IStream* stream = decoder->stream;
  if (stream == nullptr) return QEL_ERROR_STATE;
  const uint32_t p = qel::streamTell(stream);
  openReader(&scan->readers[0], stream, p);
  for (int32_t r = 0; r < 4; ++r) pointRowsAt(scan, r, 0);

  QelResult rc = bindComponents(scan, decoder);
  if (rc != QEL_OK) return rc;
  if (decoder->frameType != qel::kJpegFrameSof0 && decoder->frameType != qel::kJpegFrameSof2) {
    return QEL_ERROR_UNSUPPORTED;
  }
  scan->decodeBlock = blockDecoderFor(decoder, scan->header);
  scan->restartInterval = decoder->restartInterval;
  scan->restartCountdown[0] = scan->restartCountdown[1] = decoder->restartInterval;

  // A scan that carries every component of a sequential picture keeps it in
  // single-scan mode.  Any other scan (a progressive one, or one of several
  // scans of a sequential picture) puts the picture into multi-scan mode, so
  // that every scan carrying a component is registered and decoded.
  if (!qel::jpegMultiScan(decoder) && scan->header.Ns == decoder->componentCount) return QEL_OK;
  if (scan->header.Ns == 1 && decoder->components[scan->header.componentIds[0]].vSampling > 2) {
    // Each block row of a lone component needs its own row state; the
    // record holds two.
    return QEL_ERROR_UNSUPPORTED;
  }
  decoder->frameType = qel::kJpegFrameSof2;
  openReader(&scan->readers[1], stream, p);
  if (scan->header.Ns == 1) pointRowsAt(scan, 1, 1);
  return QEL_OK;
}
