// How far each scan looks ahead (mask.h: "Time and look-ahead").
#pragma once

#include <algorithm>
#include <cstddef>

#include "internal/redact/mask.h"

namespace orvel::redact {

// A key block's first line ("-----BEGIN … PRIVATE KEY-----") is known
// within this many bytes of its start.
inline constexpr size_t kBlockReach = 96;

// The token shapes' scan bounds a web token's parts and a webhook path's
// runs of "/" at an eighth of the reach of the scan of names; it decides
// within two such parts and the shapes' prefixes.
inline constexpr size_t ShapePart(size_t reach) { return std::max<size_t>(reach / 8, 1); }
inline constexpr size_t ShapeReach(size_t reach) { return 2 * ShapePart(reach) + 16; }

// What the three scans read past a byte to decide it, together; and what a
// caller that keeps a start reads past it: that and room for the values
// hidden in it to shrink.
inline constexpr size_t LookAhead(size_t reach) { return kBlockReach + reach + ShapeReach(reach); }
inline constexpr size_t ReadAhead(size_t reach) { return LookAhead(reach) + reach / 2; }
static_assert(ReadAhead(kScanReach) <= kMaxLookAhead);

}  // namespace orvel::redact
