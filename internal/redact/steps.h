// The work masking does, counted (mask.h: "Time and look-ahead" and
// MaskingSteps): a byte read by any scan or look ahead, and each look ahead
// begun. Builds for tests count it on each thread; others carry nothing of
// it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvel::redact {

#ifdef ORVEL_REDACT_COUNT_STEPS
inline thread_local uint64_t steps_taken = 0;
inline void Steps(size_t n) { steps_taken += n; }
#else
inline void Steps(size_t) {}
#endif

}  // namespace orvel::redact
