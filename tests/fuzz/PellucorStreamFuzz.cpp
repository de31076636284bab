// libFuzzer target of the codec's file streams through the API: the host's
// file functions serve in-memory files and misbehave as the input says:
// handles that cannot be made, opens that fail, reads that come short, fail
// or claim more than was asked, writes that come short or fail, seeks that
// fail or land elsewhere, and a tell that lies.  Decodes (functions 1 and 4),
// encodes (2 and 8) and re-encodes (16 and 32) run file to file through such
// a host; none may read or write outside its buffers, and every handle made
// is destroyed.  Seeds: tests/fuzz/seeds/PellucorStream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/fuzz/FuzzCodec.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

constexpr int32_t kBufferSize = 4 << 20;

struct Host {
  fuzz::Input* choices = nullptr;
  std::map<std::string, std::vector<uint8_t>> files;
  int handles = 0;
  uint8_t faults = 0;  // which misbehaviours are on
};

struct Handle {
  std::string name;
  bool open = false;
  bool writing = false;
  size_t pos = 0;
};

Host* hostOf(void* context) {
  return static_cast<Host*>(context);
}
// True when this call misbehaves: the kind is on and the input says so.
bool misbehave(Host* host, uint8_t kind) {
  return (host->faults & kind) != 0 && (host->choices->byte() & 7) == 0;
}

void* create(void* context) {
  Host* host = hostOf(context);
  if (misbehave(host, 1)) return nullptr;
  ++host->handles;
  return new Handle;
}
void destroy(void* context, void* handle) {
  if (handle == nullptr) return;
  --hostOf(context)->handles;
  delete static_cast<Handle*>(handle);
}
int32_t fopenFn(void* context, const char* path, const char* mode, void* handle, int32_t) {
  Host* host = hostOf(context);
  auto* h = static_cast<Handle*>(handle);
  if (h == nullptr || path == nullptr || mode == nullptr || misbehave(host, 2)) return -1;
  h->name = path;
  h->writing = mode[0] == 'w';
  if (h->writing) {
    host->files[h->name].clear();
  } else if (host->files.count(h->name) == 0) {
    return -1;
  }
  h->open = true;
  h->pos = 0;
  return 0;
}
int32_t fcloseFn(void* context, void* handle) {
  auto* h = static_cast<Handle*>(handle);
  if (h == nullptr) return -1;
  h->open = false;
  return misbehave(hostOf(context), 2) ? -1 : 0;
}
int32_t freadFn(void* context, void* buffer, int32_t count, void* handle) {
  Host* host = hostOf(context);
  auto* h = static_cast<Handle*>(handle);
  if (h == nullptr || !h->open || count < 0) return -1;
  const std::vector<uint8_t>& f = host->files[h->name];
  size_t n = h->pos < f.size() ? f.size() - h->pos : 0;
  if (n > static_cast<size_t>(count)) n = static_cast<size_t>(count);
  if (misbehave(host, 4)) {
    switch (host->choices->byte() % 3) {
      case 0:
        return -1;  // a failed read
      case 1:
        n /= 2;  // a short one
        break;
      default:
        // Claims more than it was asked for; the bytes it gave stay in bounds.
        if (n > 0) std::memcpy(buffer, f.data() + h->pos, n);
        h->pos += n;
        return count + 1 + host->choices->byte();
    }
  }
  if (n > 0) std::memcpy(buffer, f.data() + h->pos, n);
  h->pos += n;
  return static_cast<int32_t>(n);
}
int32_t fwriteFn(void* context, const void* buffer, int32_t count, void* handle) {
  Host* host = hostOf(context);
  auto* h = static_cast<Handle*>(handle);
  if (h == nullptr || !h->open || count < 0) return -1;
  size_t n = static_cast<size_t>(count);
  if (misbehave(host, 8)) {
    if (host->choices->flag()) return -1;
    n /= 2;
  }
  std::vector<uint8_t>& f = host->files[h->name];
  if (f.size() < h->pos + n) f.resize(h->pos + n);
  if (n > 0) std::memcpy(f.data() + h->pos, buffer, n);
  h->pos += n;
  return static_cast<int32_t>(n);
}
int32_t fseekFn(void* context, void* handle, int32_t position) {
  Host* host = hostOf(context);
  auto* h = static_cast<Handle*>(handle);
  if (h == nullptr || !h->open) return -1;
  if (misbehave(host, 16)) {
    if (host->choices->flag()) return -1;
    position += host->choices->range(-64, 64);  // lands elsewhere and says it did not
  }
  h->pos = position < 0 ? 0 : static_cast<size_t>(position);
  return 0;
}
int32_t ftellFn(void* context, void* handle) {
  Host* host = hostOf(context);
  auto* h = static_cast<Handle*>(handle);
  if (h == nullptr) return -1;
  if (misbehave(host, 32)) return host->choices->range(-100, 100000);
  return static_cast<int32_t>(h->pos);
}

qel_IFCallback callbacksFor(Host* host) {
  qel_IFCallback cb{};
  cb.context = host;
  cb.create = create;
  cb.destroy = destroy;
  cb.fopen = fopenFn;
  cb.fclose = fcloseFn;
  cb.fread = freadFn;
  cb.fwrite = fwriteFn;
  cb.fseek = fseekFn;
  cb.ftell = ftellFn;
  return cb;
}

void setName(quelta_Pellucor* h, QelResult (*setter)(quelta_Pellucor*, const char*, int32_t),
             const char* name) {
  setter(h, name, static_cast<int32_t>(std::strlen(name)));
}

void run(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  Host host;
  host.choices = &in;
  host.faults = in.byte();
  const int32_t w = in.range(1, 120), hgt = in.range(1, 90);
  const uint8_t ops = in.byte();
  fuzz::CallerImage image(w, hgt, QEL_FORMAT_RGB888);
  fuzz::fillFrom(in, image.pixels.data(), image.pixels.size());
  // A tail of the input may stand in for a file that was never written.
  host.files["given.jpg"] = in.bytes(in.restSize() / 2);
  const qel_IFCallback cb = callbacksFor(&host);
  uint8_t* work = fuzz::workBuffer(kBufferSize);

  quelta_Pellucor h = nullptr;
  if (quelta_Pellucor_initialize(&h, work, kBufferSize, &cb) != QEL_OK) std::abort();
  // Encode to a file, with its map to another for function 8.
  const bool withMap = (ops & 1) != 0;
  quelta_Pellucor_setFunction(
      &h, withMap ? PELLUCOR_FUNCTION_ENCODE_WITH_MAP : PELLUCOR_FUNCTION_ENCODE);
  quelta_Pellucor_setInputImage(&h, &image.data);
  setName(&h, quelta_Pellucor_setOutputFile, "out.jpg");
  if (withMap) setName(&h, quelta_Pellucor_setOutputMapFile, "out.map");
  if (quelta_Pellucor_start(&h) == QEL_OK) fuzz::processAll(&h);
  quelta_Pellucor_stop(&h);

  const char* source = (ops & 2) != 0 ? "given.jpg" : "out.jpg";
  // Decode from the file (with the map for function 4).
  fuzz::CallerImage back(in.range(1, 150), in.range(1, 150), QEL_FORMAT_RGB888);
  quelta_Pellucor_setFunction(
      &h, withMap ? PELLUCOR_FUNCTION_DECODE_WITH_MAP : PELLUCOR_FUNCTION_DECODE);
  setName(&h, quelta_Pellucor_setInputFile, source);
  if (withMap) setName(&h, quelta_Pellucor_setInputMapFile, "out.map");
  quelta_Pellucor_setOutputImage(&h, &back.data);
  const PellucorDecodeParam dp{in.range(0, 2), in.range(0, 3), in.range(0, 1)};
  quelta_Pellucor_setDecodeParam(&h, &dp);
  if (quelta_Pellucor_start(&h) == QEL_OK) fuzz::processAll(&h);
  quelta_Pellucor_stop(&h);

  // Re-encode file to file.
  if ((ops & 4) != 0) {
    quelta_Pellucor_setFunction(
        &h, withMap ? PELLUCOR_FUNCTION_REENCODE_WITH_MAPS : PELLUCOR_FUNCTION_REENCODE);
    setName(&h, quelta_Pellucor_setInputFile, source);
    setName(&h, quelta_Pellucor_setOutputFile, "again.jpg");
    if (withMap) {
      setName(&h, quelta_Pellucor_setInputMapFile, "out.map");
      setName(&h, quelta_Pellucor_setOutputMapFile, "again.map");
    }
    quelta_Pellucor_setReencodeOutputSize(&h, in.range(1, 100), in.range(1, 100));
    const PellucorEncodeParam ep{8, 8, 3, 200, (ops & 8) ? in.range(100, 5000) : 0};
    quelta_Pellucor_setEncodeParam(&h, &ep);
    if (quelta_Pellucor_start(&h) == QEL_OK) fuzz::processAll(&h);
    quelta_Pellucor_stop(&h);
  }
  quelta_Pellucor_finalize(&h);
  // Every handle the codec had made is gone.
  if (host.handles != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::runInput(data, size, 1u << 20, run);
}
