/*
 * Backs the stream function table with a host file, or with the heap buffer alone in memory-only
 * mode. The table's open, close and write pass through to the exported functions, while tell and
 * seek only touch the stream's fields. Opening allocates the buffer, writing fills it, and
 * flushBuffer moves it to the host through seekFileTo and hostWrite, which keep filePosition in
 * step. Buffer size and mode must be set before open, since closing restores the defaults.
 */
#include "jpeg/OStreamFile.h"

#include <cstring>

#include "jpeg/HostFile.h"

namespace {

constexpr uint32_t kDefaultBufferSize = 16384;

qel_OStreamFile* self(void* object) {
  return static_cast<qel_OStreamFile*>(object);
}

bool usable(const qel_OStreamFile* s) {
  return s->env != nullptr && s->handle != nullptr && s->opened && s->buffer != nullptr;
}

void freeBuffer(qel_OStreamFile* s) {
  if (s->buffer != nullptr) qel_Heap_free(&s->env->heap, s->buffer);
  s->buffer = nullptr;
}

void clearPositions(qel_OStreamFile* s) {
  s->bufferStart = s->bufferCount = s->position = s->filePosition = 0;
}

// Moves the host's file pointer to position unless it is there already.
void seekFileTo(qel_OStreamFile* s, uint32_t position) {
  if (s->filePosition == position) return;
  qel::host::seek(s->env, s->handle, position);
  s->filePosition = position;
}

void hostWrite(qel_OStreamFile* s, const void* data, uint32_t count) {
  const uint32_t written = qel::host::write(s->env, s->handle, data, count);
  if (written < count) s->writeFailed = 1;
  s->filePosition += written;
}

// Writes the file back and frees the buffer; keeps name, size and mode.
void closeFile(qel_OStreamFile* s) {
  if (s->opened && s->buffer != nullptr) {
    if (!s->memoryOnly) {
      qel_OStreamFile_flushBuffer(s);
      qel::host::close(s->env, s->handle);
    }
    freeBuffer(s);
  }
  s->opened = 0;
}

uint32_t writeMemoryOnly(qel_OStreamFile* s, const void* data, uint32_t count) {
  // The first test keeps the subtraction from wrapping, and the subtraction avoids an overflow in
  // position + count. With a 100-byte buffer at position 80, a request of 30 is refused whole
  // because 80 > 70.
  if (count > s->bufferSize || s->position > s->bufferSize - count) return 0;
  std::memcpy(s->buffer + s->position, data, count);
  s->position += count;
  if (s->position > s->bufferCount) s->bufferCount = s->position;
  return count;
}

// Copies a request smaller than the buffer to its place in the buffer,
// writing the buffer back whenever it fills.
void writeBuffered(qel_OStreamFile* s, const uint8_t* data, uint32_t count) {
  while (count > 0) {
    // An empty buffer has no fixed place, so it starts at the current position; flushBuffer relies
    // on this, as it leaves bufferStart stale.
    if (s->bufferCount == 0) s->bufferStart = s->position;
    const uint32_t offset = s->position - s->bufferStart;
    const uint32_t room = s->bufferSize - offset;
    // With a 16384-byte buffer holding 16000 bytes from position 0, a request of 1000 copies 384,
    // flushes, then starts a new range at 16384 with the other 616.
    const uint32_t n = count < room ? count : room;
    std::memcpy(s->buffer + offset, data, n);
    if (offset + n > s->bufferCount) s->bufferCount = offset + n;
    s->position += n;
    data += n;
    count -= n;
    // Flushing as soon as the buffer is full keeps room above zero on the next pass, so the loop
    // advances.
    if (s->bufferCount == s->bufferSize) qel_OStreamFile_flushBuffer(s);
  }
}

QelResult open(void* object, const char* name) {
  return qel_OStreamFile_open(self(object), name);
}
QelResult close(void* object) {
  return qel_OStreamFile_close(self(object));
}
uint32_t write(void* object, const void* buffer, uint32_t count) {
  return qel_OStreamFile_write(self(object), buffer, count);
}
uint32_t tell(void* object) {
  return self(object)->position;
}

QelResult seek(void* object, uint32_t position) {
  qel_OStreamFile* s = self(object);
  if (s->memoryOnly) {
    if (position > s->bufferSize) return 0xFFFFFFFFu;
    s->position = position;
    // Moving past the end extends the contents, so skipped bytes count towards the size handed out
    // later.
    if (position > s->bufferCount) s->bufferCount = position;
    return QEL_OK;
  }
  s->position = position;  // the next write flushes the buffer when it must
  return QEL_OK;
}

QelResult sync(void* /*object*/) {
  return QEL_ERROR_UNSUPPORTED;
}

}  // namespace

QEL_API QelResult qel_construct_OStreamFile(qel_OStreamFile* stream, qel_Environment* env) {
  std::memset(stream, 0, sizeof *stream);
  stream->base = qel_OStream{stream, open, close, write, tell, seek, sync};
  stream->env = env;
  stream->handle = qel::host::create(env);
  stream->bufferSize = kDefaultBufferSize;
  return QEL_OK;
}

QEL_API QelResult qel_destruct_OStreamFile(qel_OStreamFile* stream) {
  qel_OStreamFile_close(stream);
  qel::host::destroy(stream->env, stream->handle);
  stream->handle = nullptr;
  return QEL_OK;
}

QEL_API QelResult qel_OStreamFile_open(qel_OStreamFile* stream, const char* name) {
  if (name == nullptr) return QEL_ERROR_PARAM;
  // The same name rewinds without flushing or reopening; waiting bytes keep their place and a
  // later write can overlay them.
  if (qel::host::sameName(stream->name, name)) return seek(stream, 0);
  // The write-back needs the old positions, so it runs before clearPositions. The public close
  // would also reset the buffer size and mode chosen for this very open.
  closeFile(stream);
  qel::host::freeName(stream->env, &stream->name);
  clearPositions(stream);
  stream->writeFailed = 0;
  if (stream->env == nullptr || (stream->handle == nullptr && !stream->memoryOnly)) {
    return QEL_OK;  // nothing opened: every write accepts 0 bytes
  }
  stream->name = qel::host::copyName(stream->env, name);
  if (stream->name == nullptr) return QEL_ERROR_MALLOC;
  // A failed open forgets the name, so that opening the same name again
  // tries the file again instead of rewinding a stream that is not open.
  if (!stream->memoryOnly && !qel::host::open(stream->env, stream->handle, name, "wb", 0)) {
    qel::host::freeName(stream->env, &stream->name);
    return QEL_ERROR_IO;
  }
  stream->buffer = static_cast<uint8_t*>(qel_Heap_malloc(&stream->env->heap, stream->bufferSize));
  if (stream->buffer == nullptr) {
    if (!stream->memoryOnly) qel::host::close(stream->env, stream->handle);
    qel::host::freeName(stream->env, &stream->name);
    return QEL_ERROR_MALLOC;
  }
  stream->opened = 1;
  return QEL_OK;
}

QEL_API uint32_t qel_OStreamFile_write(qel_OStreamFile* stream, const void* buffer,
                                       uint32_t count) {
  if (!usable(stream) || stream->writeFailed) return 0;
  if (stream->memoryOnly) return writeMemoryOnly(stream, buffer, count);
  // The first comparison keeps the subtraction in the second from wrapping. With bufferStart 1000
  // and bufferCount 200, positions 1000 to 1200 join the buffer, while 999 and 1201 force a flush.
  const bool outsideBuffer = stream->position < stream->bufferStart ||
                             stream->position - stream->bufferStart > stream->bufferCount;
  if (stream->bufferCount > 0 && outsideBuffer) qel_OStreamFile_flushBuffer(stream);
  if (count < stream->bufferSize) {
    writeBuffered(stream, static_cast<const uint8_t*>(buffer), count);
  } else {
    // Older buffered bytes may overlap this request, so they go out first; flushed later they
    // would overwrite the newer data.
    qel_OStreamFile_flushBuffer(stream);
    seekFileTo(stream, stream->position);
    hostWrite(stream, buffer, count);
    stream->position += count;
  }
  return stream->writeFailed ? 0 : count;
}

// Answers QEL_OK even after a short write, which shows in writeFailed and in the code of close.
QEL_API QelResult qel_OStreamFile_flushBuffer(qel_OStreamFile* stream) {
  if (stream->buffer == nullptr || stream->bufferCount == 0) return QEL_OK;
  seekFileTo(stream, stream->bufferStart);
  hostWrite(stream, stream->buffer, stream->bufferCount);
  stream->bufferCount = 0;
  return QEL_OK;
}

QEL_API QelResult qel_OStreamFile_close(qel_OStreamFile* stream) {
  closeFile(stream);
  qel::host::freeName(stream->env, &stream->name);
  clearPositions(stream);
  stream->bufferSize = kDefaultBufferSize;
  stream->memoryOnly = 0;
  // Read after closeFile, whose last flush can still set it.
  const bool failed = stream->writeFailed != 0;
  stream->writeFailed = 0;
  return failed ? QEL_ERROR_IO : QEL_OK;
}

QEL_API QelResult qel_OStreamFile_setBufferSize(qel_OStreamFile* stream, uint32_t size,
                                                int32_t memoryOnly) {
  stream->bufferSize = size;
  stream->memoryOnly = memoryOnly;
  return QEL_OK;
}

QEL_API QelResult qel_OStreamFile_closeAndProcessBuffer(qel_OStreamFile* stream, uint8_t** buffer,
                                                        uint32_t* size) {
  *buffer = nullptr;
  *size = 0;
  if (stream->opened && stream->buffer != nullptr) {
    if (!stream->memoryOnly) {
      // The flush empties the count, so in file mode size comes back as 0; memory-only mode
      // answers the collected bytes.
      qel_OStreamFile_flushBuffer(stream);
      qel::host::close(stream->env, stream->handle);
    }
    *buffer = stream->buffer;
    *size = stream->bufferCount;
    stream->buffer = nullptr;
    stream->opened = 0;
  }
  qel::host::freeName(stream->env, &stream->name);
  clearPositions(stream);
  stream->bufferSize = kDefaultBufferSize;
  stream->memoryOnly = 0;
  stream->writeFailed = 0;
  return QEL_OK;
}
