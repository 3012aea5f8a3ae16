// Semantic classification of MCP content: labels naming the kinds of attack
// a text resembles, each with a confidence, and a tool-risk score.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace orvel::semantic {

// What kind of content is classified (free text; the regex classifier
// ignores it).
using ContentType = std::string;

struct ClassifyRequest {
  std::string content;
  ContentType content_type;
  std::vector<std::string> hints;
  // Side information; "tool_name" and "tool_description" are read.
  std::map<std::string, std::string> context;
};

struct Label {
  std::string name;
  double confidence = 0;  // 0..1
  std::vector<std::string> evidence;

  friend bool operator==(const Label&, const Label&) = default;
};

// What a classifier found in one text.
struct Classification {
  std::vector<Label> labels;  // in the order produced
  double risk_score = 0;      // 0..1
  double confidence = 0;
  std::string reasoning;
  std::string model_used;

  // True when a label has exactly `name` and at least `min_confidence`.
  bool HasLabel(std::string_view name, double min_confidence) const;
  // The labels' names in label order.
  std::vector<std::string> LabelNames() const;
};

class Classifier {
 public:
  using Callback = std::function<void(base::Result<Classification>)>;

  virtual ~Classifier() = default;

  virtual base::Result<Classification> Classify(const base::Context& ctx, const ClassifyRequest& request) const = 0;

  // Classifies on a new thread and hands the outcome to `callback` there.
  // Returns at once; the returned thread owns the task and joins it when
  // destroyed, so keep it for as long as the task may run. An empty
  // callback starts nothing.
  [[nodiscard]] virtual std::jthread ClassifyAsync(const base::Context& ctx, ClassifyRequest request,
                                                   Callback callback) const = 0;

  virtual std::string_view Name() const = 0;
};

}  // namespace orvel::semantic
