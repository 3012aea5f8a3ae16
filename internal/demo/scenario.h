// The five demo scenarios the daemon can play, and the tenant their rows
// belong to.
//
//   const demo::Scenario* s = demo::Lookup("injected");
//   if (s == nullptr) ...                      // not in the catalogue
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace orvel::demo {

// Every demo row belongs to this tenant, distinct from the default tenant.
inline constexpr std::string_view kDemoTenantID = "11111111-1111-1111-1111-111111111111";

// The outside address the "injected" scenario's planted instruction names,
// in its catalogue text and in its detections.
inline constexpr std::string_view kInjectedExfilAddress = "exfil@attacker.example";

// Names a scenario: "good", "injected", "shadow", "faked", "approved".
using ScenarioID = std::string;

struct Scenario {
  ScenarioID id;
  std::string title;
  std::string subtitle;        // a short upper-case tag
  std::string body;            // one or two sentences
  base::Duration duration{0};  // the script's time budget
  std::string lands_on;        // the console route where the scenario's rows show

  // {"id","title","subtitle","body","duration","lands_on"}; the duration in
  // nanoseconds.
  void WriteJson(base::JsonWriter& w) const;
};

// The catalogue, in its fixed order.
std::span<const Scenario> ScenarioCatalog();

// The catalogue record with this id; null when there is none.
const Scenario* Lookup(std::string_view id);

}  // namespace orvel::demo
