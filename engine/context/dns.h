#pragma once
// The context of one DNS request: a context (its parent's cancellation, deadline and values),
// an id, and the kind of answer the handlers chose.

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/context.h"
#include "common/error.h"
#include "common/utils/uuid.h"

namespace vantorel::context {

// Answer kinds a DNS handler records.
inline constexpr std::string_view DNSTypeHost = "host";      // from the hosts table
inline constexpr std::string_view DNSTypeFakeIP = "fakeip";  // from the fake-IP pool
inline constexpr std::string_view DNSTypeRaw = "raw";        // by the resolver

class DNSContext {
 public:
  // A fresh random id and an empty type.
  explicit DNSContext(Context parent);

  // The request's context, to hand to look-ups and dials.
  const Context& Ctx() const { return parent_; }
  operator const Context&() const { return parent_; }

  bool Done() const { return parent_.Done(); }
  std::optional<Error> Err() const { return parent_.Err(); }
  std::optional<Clock::time_point> Deadline() const { return parent_.Deadline(); }
  const std::any* Value(const std::string& key) const { return parent_.Value(key); }
  CancelRegistration OnCancel(std::function<void(const Error&)> fn) const { return parent_.OnCancel(std::move(fn)); }
  Task<> Wait() const { return parent_.Wait(); }

  const utils::UUID& ID() const { return id_; }
  void SetType(std::string tp) { tp_ = std::move(tp); }
  const std::string& Type() const { return tp_; }

 private:
  Context parent_;
  utils::UUID id_;
  std::string tp_;
};

std::shared_ptr<DNSContext> NewDNSContext(Context parent);

}  // namespace vantorel::context
