/*
 * Pieces both outside programs need: a whole file read into memory, and a
 * started codec operation run to its end.
 */
#ifndef KESTRILON_CONSUMER_IO_H
#define KESTRILON_CONSUMER_IO_H

#include <quelta_pellucor.h>

#include <stdio.h>
#include <stdlib.h>

/* The file's bytes in a newly allocated block (free it), its length in
 * *size; NULL when it cannot be read, is empty or is 2 GiB or more. */
static unsigned char* readFile(const char* path, long* size) {
  FILE* f = fopen(path, "rb");
  unsigned char* data = NULL;
  if (f == NULL) return NULL;
  if (fseek(f, 0, SEEK_END) == 0) {
    *size = ftell(f);
    if (*size > 0 && *size < 0x7fffffffL && fseek(f, 0, SEEK_SET) == 0) {
      data = (unsigned char*)malloc((size_t)*size);
      if (data != NULL && fread(data, 1, (size_t)*size, f) != (size_t)*size) {
        free(data);
        data = NULL;
      }
    }
  }
  fclose(f);
  return data;
}

/* Processes a started operation until it is no longer in progress; the last
 * code. */
static quelta_Result runToEnd(quelta_Pellucor* codec) {
  int32_t progress = 0;
  quelta_Result code;
  do {
    code = quelta_Pellucor_process(codec, &progress);
  } while (code == QUELTA_IN_PROGRESS);
  return code;
}

#endif
