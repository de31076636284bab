/*
 * Implements the stream slots over a host file, serving reads from a heap window or from a head
 * buffer lent by the caller. Opening copies the name, dispatches on the mode and allocates the
 * window; closing releases the window and the name. Seeking only changes position: the host's
 * pointer, tracked in filePosition, catches up at the next transfer, which lets the window and the
 * head share one file. Reads through the slot also record short deliveries in endOfData, while
 * direct calls to the exported read functions only return the count.
 */
#include "jpeg/IStreamFile.h"

#include <cstring>

#include "jpeg/HostFile.h"

namespace {

constexpr uint32_t kDefaultBufferSize = 16384;
// The head grows in steps of at least this much while reads stay near the
// start of the file, and in large steps beyond it.
constexpr uint32_t kHeadNearLimit = 65536;
constexpr uint32_t kHeadNearStep = 16384;
constexpr uint32_t kHeadFarStep = 1048576;

qel_IStreamFile* self(void* object) {
  return static_cast<qel_IStreamFile*>(object);
}

// At least one argument must fit in 32 bits; the smaller one then fits too and the cast loses
// nothing.
uint32_t minU32(uint64_t a, uint64_t b) {
  return static_cast<uint32_t>(a < b ? a : b);
}

bool reachable(const qel_IStreamFile* s) {
  return s->env != nullptr && s->handle != nullptr && s->opened;
}

// Clearing the pointer lets this run on a stream without a buffer, as happens when allocateBuffer
// calls it at the first open.
void freeBuffer(qel_IStreamFile* s) {
  if (s->buffer != nullptr && s->env != nullptr) qel_Heap_free(&s->env->heap, s->buffer);
  s->buffer = nullptr;
}

// Takes its size from bufferSize, so that must be set first. The old bytes are gone even when the
// new allocation fails, so the caller must also reset bufferStart and bufferCount.
bool allocateBuffer(qel_IStreamFile* s) {
  freeBuffer(s);
  s->buffer = static_cast<uint8_t*>(qel_Heap_malloc(&s->env->heap, s->bufferSize));
  return s->buffer != nullptr;
}

// The head is the caller's memory, so it is dropped and not freed. A headLimit of 0 sends compound
// reads down the normal path.
void forgetHead(qel_IStreamFile* s) {
  s->head = nullptr;
  s->headFilled = s->headLimit = s->headCapacity = 0;
}

// Moves the host's file pointer to position unless it is there already.
void seekFileTo(qel_IStreamFile* s, uint32_t position) {
  // In sequential reading a transfer starts where the last one ended, and no host seek is made.
  if (s->filePosition == position) return;
  qel::host::seek(s->env, s->handle, position);
  s->filePosition = position;
}

uint32_t hostRead(qel_IStreamFile* s, void* buffer, uint32_t count) {
  const uint32_t got = qel::host::read(s->env, s->handle, buffer, count);
  // Adds what arrived, not what was asked, so the tracked pointer stays right after a short read.
  s->filePosition += got;
  return got;
}

uint32_t readNormalSlot(void* object, void* buffer, uint32_t count) {
  qel_IStreamFile* s = self(object);
  return qel::noteDelivered(&s->base, qel_IStreamFile_read_NormalBuffer(s, buffer, count), count);
}

uint32_t readCompoundSlot(void* object, void* buffer, uint32_t count) {
  qel_IStreamFile* s = self(object);
  return qel::noteDelivered(&s->base, qel_IStreamFile_read_CompoundBuffer(s, buffer, count), count);
}

// Callers of base.read bypass the switch in qel_IStreamFile_read, so a change between the two
// reading modes has to replace the slot as well as the mode field.
void setReadSlot(qel_IStreamFile* s, int32_t mode) {
  s->base.read = mode == QEL_ISTREAMFILE_COMPOUND_BUFFER ? readCompoundSlot : readNormalSlot;
}

QelResult open(void* object, const char* name) {
  return qel_IStreamFile_open(self(object), name);
}
QelResult openExt(void* object, const char* name, int32_t ext) {
  return qel_IStreamFile_openExt(self(object), name, ext);
}
QelResult close(void* object) {
  return qel_IStreamFile_close(self(object));
}
uint32_t tell(void* object) {
  return self(object)->position;
}

// No host call is made here and the position is not compared with the file's length. Both buffers
// keep their bytes, so seeking back into them costs no transfer.
QelResult seek(void* object, uint32_t position) {
  qel_IStreamFile* s = self(object);
  if (!reachable(s)) return QEL_ERROR_IO;
  s->position = position;
  s->base.endOfData = 0;
  return QEL_OK;
}

// The common part of both closes.
QelResult closeFile(qel_IStreamFile* s) {
  if (!reachable(s)) return QEL_ERROR_STATE;
  qel::host::close(s->env, s->handle);
  s->opened = 0;
  freeBuffer(s);
  return QEL_OK;
}

// The common part of both opens: the file opened and a buffer in place.
QelResult openFile(qel_IStreamFile* s, const char* name, int32_t ext) {
  // The handle outlives single files: it is made at construction and reused by every open, and a
  // file still open on it is closed first.
  if (s->env == nullptr || s->handle == nullptr) return QEL_ERROR_STATE;
  if (s->opened) {
    qel::host::close(s->env, s->handle);
    s->opened = 0;
  }
  if (!qel::host::open(s->env, s->handle, name, "rb", ext)) return QEL_ERROR_IO;
  s->opened = 1;
  if (!allocateBuffer(s)) {
    // Without its buffer the stream cannot read: it is left closed.
    qel::host::close(s->env, s->handle);
    s->opened = 0;
    return QEL_ERROR_MALLOC;
  }
  return QEL_OK;
}

}  // namespace

// base.object points at the struct itself, so a stream must not be moved or copied bytewise after
// this. Zeroing first leaves name, buffer and head null, which the later free and close paths rely
// on.
QEL_API QelResult qel_construct_IStreamFile(qel_IStreamFile* stream, qel_Environment* env) {
  std::memset(stream, 0, sizeof *stream);
  stream->base = qel_IStream{stream, open, openExt, close, readNormalSlot, tell, seek, 0};
  stream->env = env;
  stream->handle = qel::host::create(env);
  stream->mode = QEL_ISTREAMFILE_NORMAL_BUFFER;
  stream->bufferSize = kDefaultBufferSize;
  return QEL_OK;
}

QEL_API QelResult qel_destruct_IStreamFile(qel_IStreamFile* stream) {
  // Must come before destroy, since closing needs the handle. The result is ignored because a
  // stream that is not open reports a state error here.
  qel_IStreamFile_close(stream);
  qel::host::destroy(stream->env, stream->handle);
  stream->handle = nullptr;
  return QEL_OK;
}

QEL_API QelResult qel_IStreamFile_open(qel_IStreamFile* stream, const char* name) {
  return qel_IStreamFile_openExt(stream, name, 0);
}

QEL_API QelResult qel_IStreamFile_openExt(qel_IStreamFile* stream, const char* name, int32_t ext) {
  if (name == nullptr) return QEL_ERROR_PARAM;
  // The name is kept only while a file is open, so a match means this file is already there and a
  // rewind is enough; buffered bytes stay valid.
  if (qel::host::sameName(stream->name, name)) return seek(stream, 0);
  qel_IStreamFile_close(stream);
  stream->name = qel::host::copyName(stream->env, name);
  if (stream->name == nullptr) return stream->env == nullptr ? QEL_ERROR_STATE : QEL_ERROR_MALLOC;
  QelResult rc;
  switch (stream->mode) {
    case QEL_ISTREAMFILE_NORMAL_BUFFER:
      rc = qel_IStreamFile_openExt_NormalBuffer(stream, name, ext);
      break;
    case QEL_ISTREAMFILE_COMPOUND_BUFFER:
      rc = qel_IStreamFile_openExt_CompoundBuffer(stream, name, ext);
      break;
    default:
      rc = QEL_ERROR_STATE;
  }
  // A freshly opened file stands at 0, so filePosition must say so too, or the first read could
  // skip a seek or make a needless one.
  stream->bufferStart = stream->bufferCount = stream->position = stream->filePosition = 0;
  stream->headFilled = 0;
  stream->base.endOfData = 0;
  // A failed open forgets the name, so that opening the same name again
  // tries the file again instead of rewinding a stream that is not open.
  if (rc != QEL_OK) qel::host::freeName(stream->env, &stream->name);
  return rc;
}

QEL_API QelResult qel_IStreamFile_openExt_NormalBuffer(qel_IStreamFile* stream, const char* name,
                                                       int32_t ext) {
  return openFile(stream, name, ext);
}

QEL_API QelResult qel_IStreamFile_openExt_CompoundBuffer(qel_IStreamFile* stream, const char* name,
                                                         int32_t ext) {
  if (stream->head == nullptr) return QEL_ERROR_STATE;
  const QelResult rc = openFile(stream, name, ext);
  // The previous file may have lowered headLimit to its own length; the new one may use the whole
  // head again.
  if (rc == QEL_OK) stream->headLimit = stream->headCapacity;
  return rc;
}

QEL_API uint32_t qel_IStreamFile_read(qel_IStreamFile* stream, void* buffer, uint32_t count) {
  switch (stream->mode) {
    case QEL_ISTREAMFILE_NORMAL_BUFFER:
      return qel_IStreamFile_read_NormalBuffer(stream, buffer, count);
    case QEL_ISTREAMFILE_COMPOUND_BUFFER:
      return qel_IStreamFile_read_CompoundBuffer(stream, buffer, count);
    default:
      return 0;  // a mode without reading delivers nothing
  }
}

QEL_API uint32_t qel_IStreamFile_read_NormalBuffer(qel_IStreamFile* stream, void* buffer,
                                                   uint32_t count) {
  if (!stream->opened || count == 0) return 0;
  // Summed in 64 bits so that a position near the 4 GiB end cannot wrap and look like a hit.
  const uint64_t requestEnd = uint64_t{stream->position} + count;
  // The whole request must lie in the window; a partial overlap refills from position. With bytes
  // 0 to 16383 held, 8 bytes at 16380 end at 16388, so the host is sought back to 16380 and the
  // window starts there.
  if (stream->buffer != nullptr && stream->position >= stream->bufferStart &&
      requestEnd <= uint64_t{stream->bufferStart} + stream->bufferCount) {
    std::memcpy(buffer, stream->buffer + (stream->position - stream->bufferStart), count);
    stream->position += count;
    return count;
  }
  // The bytes go straight to the caller and the window stays valid for its old range. A request of
  // exactly bufferSize still goes through the window.
  if (count > stream->bufferSize) {
    seekFileTo(stream, stream->position);
    const uint32_t got = hostRead(stream, buffer, count);
    stream->position += got;
    return got;
  }
  if (stream->buffer == nullptr) return 0;
  seekFileTo(stream, stream->position);
  const uint32_t got = hostRead(stream, stream->buffer, stream->bufferSize);
  stream->bufferStart = stream->position;
  stream->bufferCount = got;
  const uint32_t n = minU32(count, got);
  std::memcpy(buffer, stream->buffer, n);
  stream->position += n;
  return n;
}

QEL_API uint32_t qel_IStreamFile_read_CompoundBuffer(qel_IStreamFile* stream, void* buffer,
                                                     uint32_t count) {
  if (!stream->opened) return 0;
  if (stream->position >= stream->headLimit) {
    return qel_IStreamFile_read_NormalBuffer(stream, buffer, count);
  }
  uint32_t n = qel_IStreamFile_read_ExtendBuffer(stream, buffer, count);
  // The head ran out inside the request, so the rest comes through the window. With headLimit
  // 20000, 8 bytes at 19996 take 4 from the head and 4 from the normal path.
  if (n < count && stream->position >= stream->headLimit) {
    n += qel_IStreamFile_read_NormalBuffer(stream, static_cast<uint8_t*>(buffer) + n, count - n);
  }
  return n;
}

QEL_API uint32_t qel_IStreamFile_read_ExtendBuffer(qel_IStreamFile* stream, void* buffer,
                                                   uint32_t count) {
  if (stream->head == nullptr) return 0;
  const uint64_t requestEnd = uint64_t{stream->position} + count;
  // The head holds an unbroken run from byte 0, so a seek ahead also loads the gap. With nothing
  // filled, 50 bytes at 100 miss 150 bytes; the near step raises that to 16384, cut to the room
  // left below headLimit.
  if (requestEnd > stream->headFilled && stream->headFilled < stream->headLimit) {
    const uint32_t missing = minU32(requestEnd - stream->headFilled, UINT32_MAX);
    const uint32_t step = stream->position < kHeadNearLimit ? kHeadNearStep : kHeadFarStep;
    const uint32_t want =
        minU32(missing > step ? missing : step, stream->headLimit - stream->headFilled);
    seekFileTo(stream, stream->headFilled);
    const uint32_t got = hostRead(stream, stream->head + stream->headFilled, want);
    stream->headFilled += got;
    if (got < want) stream->headLimit = stream->headFilled;  // the file ended
  }
  // Position can still lie past the filled part when the file ended early; returning here keeps
  // the subtraction below from wrapping.
  if (stream->position >= stream->headFilled) return 0;
  const uint32_t n = minU32(count, stream->headFilled - stream->position);
  std::memcpy(buffer, stream->head + stream->position, n);
  stream->position += n;
  return n;
}

QEL_API QelResult qel_IStreamFile_close(qel_IStreamFile* stream) {
  QelResult rc;
  switch (stream->mode) {
    case QEL_ISTREAMFILE_NORMAL_BUFFER:
      rc = qel_IStreamFile_close_NormalBuffer(stream);
      break;
    case QEL_ISTREAMFILE_COMPOUND_BUFFER:
      rc = qel_IStreamFile_close_CompoundBuffer(stream);
      break;
    default:
      rc = QEL_ERROR_STATE;
  }
  qel::host::freeName(stream->env, &stream->name);
  stream->bufferStart = stream->bufferCount = stream->position = stream->filePosition = 0;
  stream->base.endOfData = 0;
  return rc;
}

QEL_API QelResult qel_IStreamFile_close_NormalBuffer(qel_IStreamFile* stream) {
  return closeFile(stream);
}

QEL_API QelResult qel_IStreamFile_close_CompoundBuffer(qel_IStreamFile* stream) {
  // headFilled is emptied so that the next file cannot be served bytes of this one.
  const QelResult rc = closeFile(stream);
  if (rc == QEL_OK) stream->headFilled = 0;
  return rc;
}

QEL_API QelResult qel_IStreamFile_setMode(qel_IStreamFile* stream, int32_t mode) {
  // A mode change drops the buffers, so an open file is refused; changeModeForce handles that
  // case.
  if (stream->opened) return QEL_ERROR_STATE;
  if (mode == stream->mode) return QEL_OK;
  if (stream->mode == QEL_ISTREAMFILE_NORMAL_BUFFER ||
      stream->mode == QEL_ISTREAMFILE_COMPOUND_BUFFER) {
    freeBuffer(stream);
    if (stream->mode == QEL_ISTREAMFILE_COMPOUND_BUFFER) forgetHead(stream);
  }
  stream->mode = mode;
  if (mode == QEL_ISTREAMFILE_NORMAL_BUFFER || mode == QEL_ISTREAMFILE_COMPOUND_BUFFER) {
    // A size set under the previous mode is replaced by the default.
    stream->bufferSize = kDefaultBufferSize;
    setReadSlot(stream, mode);
  }
  return QEL_OK;
}

QEL_API QelResult qel_IStreamFile_changeModeForce(qel_IStreamFile* stream, int32_t mode) {
  if (mode == stream->mode) return QEL_OK;
  if (!stream->opened) return qel_IStreamFile_setMode(stream, mode);
  // Position is kept. No head is attached yet, so reads use the normal path until setBuffer
  // supplies one.
  if (mode == QEL_ISTREAMFILE_COMPOUND_BUFFER) {
    stream->bufferStart = stream->bufferCount = 0;
    stream->headFilled = 0;
  } else if (mode == QEL_ISTREAMFILE_NORMAL_BUFFER) {
    if (stream->buffer == nullptr) {
      stream->bufferSize = kDefaultBufferSize;
      allocateBuffer(stream);
    }
    stream->bufferStart = stream->bufferCount = 0;
    forgetHead(stream);
    // Unlike the switch to compound mode, this one rewinds the stream to the start of the file.
    qel::host::seek(stream->env, stream->handle, 0);
    stream->position = stream->filePosition = 0;
  } else {
    return QEL_ERROR_STATE;  // an open file needs a mode that can read and close it
  }
  setReadSlot(stream, mode);
  stream->mode = mode;
  return QEL_OK;
}

QEL_API QelResult qel_IStreamFile_setBuffer(qel_IStreamFile* stream, uint8_t* head,
                                            uint32_t capacity) {
  if (stream->mode != QEL_ISTREAMFILE_COMPOUND_BUFFER) return QEL_ERROR_STATE;
  // Passing the same head again keeps the bytes already loaded into it.
  if (head == stream->head && capacity == stream->headCapacity) return QEL_OK;
  // Allowed while a file is open: position stays, and the new head is filled from byte 0 by the
  // next read below headLimit. The caller must keep capacity bytes available for as long as the
  // head is attached.
  stream->bufferStart = stream->bufferCount = 0;
  stream->headFilled = 0;
  stream->head = head;
  stream->headCapacity = capacity;
  // The head never grows past the buffer it now has.
  stream->headLimit = head != nullptr ? capacity : 0;
  return QEL_OK;
}

QEL_API QelResult qel_IStreamFile_setBufferSize(qel_IStreamFile* stream, uint32_t size) {
  // On an open stream a new size replaces the window and rewinds to 0; on a closed one it is only
  // recorded, and the next open allocates it.
  if (stream->opened && size != stream->bufferSize) {
    stream->bufferSize = size;
    allocateBuffer(stream);
    stream->bufferStart = stream->bufferCount = 0;
    qel::host::seek(stream->env, stream->handle, 0);
    stream->position = stream->filePosition = 0;
    return QEL_OK;
  }
  stream->bufferSize = size;
  return QEL_OK;
}

QEL_API QelResult qel_IStreamFile_getBufferSize(const qel_IStreamFile* stream, uint32_t* size) {
  *size = stream->bufferSize;
  return QEL_OK;
}
