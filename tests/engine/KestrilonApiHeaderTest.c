/* The group-photo API header compiles as C99 on its own and its records
 * have the layout a C caller expects. */
#include "quelta_kestrilon.h"

typedef char assert_param_words[(sizeof(KestrilonInitParam) ==
                                 2 * sizeof(const char*) + 7 * sizeof(int32_t) +
                                     (sizeof(const char*) == 8 ? 4 : 0))
                                    ? 1
                                    : -1];

static quelta_Result run(quelta_Kestrilon* handle) {
  KestrilonInitParam param = {QUELTA_FORMAT_YUV420_SEMIPLANAR, QUELTA_FORMAT_RGB565, 640, 480, 320,
                              240, 5, 5, 8};
  RectInt32 rect = {0, 0, 2, 2};
  quelta_ImageData image = {2, 2, {0, 0, 0}};
  int32_t id = 0;
  (void)quelta_Kestrilon_getBufferSize(&param);
  (void)quelta_Kestrilon_addTargetRect(handle, &id, &rect);
  (void)quelta_Kestrilon_getOutputImage(handle, &image);
  return quelta_Kestrilon_finalize(handle);
}

int kestrilon_header_check(void) {
  quelta_Kestrilon handle = 0;
  return QUELTA_FAILED(run(&handle)) ? 1 : 0;
}
