// The regular-expression classifier "cortex-regex": pattern tables and word
// lists only, no state. One instance serves any number of threads.
#pragma once

#include "internal/semantic/classifier.h"

namespace orvel::semantic {

class CortexClassifier final : public Classifier {
 public:
  // Compiles the pattern tables on first construction.
  CortexClassifier();

  base::Result<Classification> Classify(const base::Context& ctx, const ClassifyRequest& request) const override;
  [[nodiscard]] std::jthread ClassifyAsync(const base::Context& ctx, ClassifyRequest request,
                                           Callback callback) const override;
  std::string_view Name() const override { return "cortex-regex"; }
};

}  // namespace orvel::semantic
