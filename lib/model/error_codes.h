#pragma once
// The codes and user messages of the account client's failures: every failure the user sees
// carries a short code after its message, and a failure of a request also names the class of
// base address it went to.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/errors.h"

namespace vantorel::app {

enum class RequestErrorKind {
  ConnectTimeout,
  SendTimeout,
  ReceiveTimeout,
  Certificate,
  BadStatus,  // a reply whose status the request's own status check refused
  Cancel,
  Connection,
  Other,
};

// A failure of an account request. The status is there when a reply arrived.
class RequestError : public AppError {
 public:
  RequestError(RequestErrorKind kind, std::string message, std::string path, std::optional<int> status = {},
               std::string cause = {})
      : AppError(message),
        kind_(kind),
        message_(std::move(message)),
        cause_(std::move(cause)),
        path_(std::move(path)),
        status_(status) {}
  RequestErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::string& cause() const { return cause_; }
  const std::string& path() const { return path_; }  // secrets of its query masked
  std::optional<int> status() const { return status_; }

 private:
  RequestErrorKind kind_;
  std::string message_;
  std::string cause_;
  std::string path_;
  std::optional<int> status_;
};

// The request kind's name as the logs show it ("connectionTimeout", ...).
std::string_view kindName(RequestErrorKind kind);

// The trimmed message, one space and the trimmed code in square brackets.
std::string withCode(std::string_view message, std::string_view code);

std::string errorCodeOf(const RequestError& error);
std::string errorTextOf(const RequestError& error);
// The message of a refused status; none: no reply.
std::string httpStatusText(std::optional<int> status);
// hostCode "RX01" or "RX02" joins the code after a bar; anything else adds nothing.
std::string describeRequestError(const RequestError& error, std::string_view hostCode = {});
// The user message of any failure.
std::string errorMessageOf(std::exception_ptr error);

}  // namespace vantorel::app
