/*
 * Builds errors as shared, immutable nodes and searches the tree they form. An Error holds just a
 * shared pointer to its node, so wrapping copies no cause's content and a cause keeps its identity
 * however often it is wrapped. The searches by error, code and detail look at the node itself
 * first, then go depth first through the causes in order and stop at the first match.
 */
#include "common/error.h"

namespace vantorel {

struct Error::Node {
  std::string message;
  std::vector<Error> causes;
  std::error_code code;
  bool joined = false;
  std::shared_ptr<const void> detail;
  const void* tag = nullptr;
};

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {}, {}, false, {}, nullptr}));
}

Error Error::FromCode(std::error_code code) { return FromCode(code, code.message()); }

Error Error::FromCode(std::error_code code, std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {}, code, false, {}, nullptr}));
}

Error Error::Wrap(std::string message, std::vector<Error> causes) {
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(causes), {}, false, {}, nullptr}));
}

Error Error::Join(std::vector<Error> errors) {
  // A single error is returned as it is, keeping its code, detail and identity. An empty list
  // still makes a node, so the result is an error with an empty message.
  if (errors.size() == 1) return errors.front();
  std::string msg;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) msg += '\n';
    msg += errors[i].Message();
  }
  return Error(std::make_shared<const Node>(Node{std::move(msg), std::move(errors), {}, true, {}, nullptr}));
}

const std::string& Error::Message() const {
  // An Error left without a node by a move still needs a string that the returned reference can
  // point to.
  static const std::string empty;
  return node_ ? node_->message : empty;
}

std::error_code Error::Code() const {
  if (!node_) return {};
  if (node_->code) return node_->code;
  for (const auto& c : node_->causes)
    if (auto ec = c.Code()) return ec;
  return {};
}

bool Error::Is(const Error& target) const {
  if (!node_ || !target.node_) return node_ == target.node_;
  if (node_ == target.node_) return true;
  // Separately made errors with equal codes match, but only if the target wraps nothing, since
  // this test does not compare causes.
  if (target.node_->code && node_->code == target.node_->code && target.node_->causes.empty()) return true;
  for (const auto& c : node_->causes)
    if (c.Is(target)) return true;
  return false;
}

bool Error::Is(std::error_code code) const {
  if (!node_) return false;
  if (node_->code == code) return true;
  // A code of another category that stands for the same condition matches too: the socket
  // layer's codes (system category) are the errno conditions std::errc names (generic category).
  if (node_->code && node_->code.category() != code.category() &&
      node_->code.default_error_condition() == code.default_error_condition())
    return true;
  for (const auto& c : node_->causes)
    if (c.Is(code)) return true;
  return false;
}

std::vector<Error> Error::Unwrap() const { return node_ ? node_->causes : std::vector<Error>{}; }

Error Error::WithDetailErased(std::string message, std::shared_ptr<const void> detail, const void* tag,
                              std::vector<Error> causes) {
  return Error(
      std::make_shared<const Node>(Node{std::move(message), std::move(causes), {}, false, std::move(detail), tag}));
}

const void* Error::FindDetail(const void* tag) const {
  if (!node_) return nullptr;
  // Equal tags mean the same detail type, which makes the cast in As valid.
  if (node_->tag == tag) return node_->detail.get();
  for (const auto& c : node_->causes)
    if (const void* d = c.FindDetail(tag)) return d;
  return nullptr;
}

}  // namespace vantorel
