#include "internal/base/result.h"

namespace orvel::base {

Error Error::New(std::string text) { return Error(std::make_shared<const Node>(Node{std::move(text), nullptr})); }

Error Error::Wrap(const Error& cause, std::string_view prefix) {
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return target.node_ == nullptr && node_ == nullptr;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

}  // namespace orvel::base
