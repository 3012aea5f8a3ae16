// What the recorders' tests share: the rows their records name, and how
// long a call to a database may take.
#pragma once

#include <chrono>

#include "internal/base/context.h"

namespace orvel::events::testing {

inline constexpr const char* kTenant = "00000000-0000-0000-0000-000000000001";
inline constexpr const char* kSession = "6f1c2a3b-0000-4000-8000-000000000001";
inline constexpr const char* kServer = "6f1c2a3b-0000-4000-8000-000000000002";

inline base::Context Timeout() { return base::Context::WithTimeout(base::Context(), std::chrono::seconds(20)); }

}  // namespace orvel::events::testing
