// The choice between a SIMD kernel and the portable reference beside it.
// The library picks SIMD wherever the CPU has it; tests and fuzz targets
// can force the references so that sanitizers and fuzzing reach them too.
// The switch is internal to the library (never exported) and takes effect
// from the next kernel selection on (a decoder's or encoder's begin, each
// block conversion).
#pragma once

namespace qel {

// True while the reference kernels are forced.
bool referenceKernelsForced();
// Forces the portable reference kernels (true) or lets the CPU check pick
// (false, the default).  For tests and fuzzing only.
void forceReferenceKernels(bool on);

}  // namespace qel
