// The tenant the control plane's tests work in: the default one.
#pragma once

namespace orvel::controlplane::testing {

inline constexpr const char* kTenant = "00000000-0000-0000-0000-000000000001";

}  // namespace orvel::controlplane::testing
