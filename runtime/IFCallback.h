// The host's file functions as the codec reaches them.  The host (the JNI
// bridge, or a test) fills one record; the codec copies it into its
// Environment at initialisation and its file streams call through it.
// Every function gets the context word first.  A handle is an opaque
// pointer-sized word made by create.
#pragma once

#include <cstdint>

// The record and its function types are public: one definition, in the
// codec's public header.
#include "include/quelta_pellucor.h"

static_assert(sizeof(qel_IFCallback) == 59 * sizeof(void*), "callback record is 59 slots");
