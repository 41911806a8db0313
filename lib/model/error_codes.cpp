#include "model/error_codes.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "runtime/platform_error.h"

namespace vantorel::app {
namespace {

std::string_view trim(std::string_view s) {
  // Qt's trimming: ASCII white space at both ends.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

struct StatusRow {
  const char* code;
  const char* text;
};

const std::map<int, StatusRow>& statusRows() {
  static const std::map<int, StatusRow> rows{
      {400, {"NW31", "请求参数无效"}},
      {401, {"AU03", "未授权，请重新登录"}},
      {403, {"AU04", "禁止访问"}},
      {404, {"NW32", "请求的资源不存在"}},
      {408, {"NW33", "请求超时"}},
      {429, {"NW50", "请求过于频繁，请稍后再试"}},
      {500, {"NW40", "服务器内部错误"}},
      {502, {"NW41", "网关或服务暂时不可用"}},
      {503, {"NW42", "网关或服务暂时不可用"}},
      {504, {"NW43", "网关或服务暂时不可用"}},
  };
  return rows;
}

bool isTokenCancel(const RequestError& e) {
  std::string text = e.message() + " " + e.cause();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("token") != std::string::npos;
}

}  // namespace

std::string_view kindName(RequestErrorKind kind) {
  switch (kind) {
    case RequestErrorKind::ConnectTimeout: return "connectionTimeout";
    case RequestErrorKind::SendTimeout: return "sendTimeout";
    case RequestErrorKind::ReceiveTimeout: return "receiveTimeout";
    case RequestErrorKind::Certificate: return "badCertificate";
    case RequestErrorKind::BadStatus: return "badResponse";
    case RequestErrorKind::Cancel: return "cancel";
    case RequestErrorKind::Connection: return "connectionError";
    case RequestErrorKind::Other: return "unknown";
  }
  return "unknown";
}

std::string withCode(std::string_view message, std::string_view code) {
  auto m = trim(message);
  auto c = trim(code);
  if (c.empty()) return std::string(m);
  if (m.empty()) return "[" + std::string(c) + "]";
  return std::string(m) + " [" + std::string(c) + "]";
}

std::string errorCodeOf(const RequestError& e) {
  switch (e.kind()) {
    case RequestErrorKind::ConnectTimeout: return "NW10";
    case RequestErrorKind::SendTimeout: return "NW11";
    case RequestErrorKind::ReceiveTimeout: return "NW12";
    case RequestErrorKind::Certificate: return "NW02";
    case RequestErrorKind::BadStatus: {
      if (e.status()) {
        auto it = statusRows().find(*e.status());
        if (it != statusRows().end()) return it->second.code;
      }
      return "NW30";
    }
    case RequestErrorKind::Cancel: return isTokenCancel(e) ? "AU10" : "NW01";
    case RequestErrorKind::Connection: return "NW13";
    case RequestErrorKind::Other: return "NW00";
  }
  return "NW00";
}

std::string httpStatusText(std::optional<int> status) {
  if (status) {
    auto it = statusRows().find(*status);
    if (it != statusRows().end()) return it->second.text;
    return "服务器返回错误: " + std::to_string(*status);
  }
  return "服务器返回错误: ?";
}

std::string errorTextOf(const RequestError& e) {
  switch (e.kind()) {
    case RequestErrorKind::ConnectTimeout: return "连接超时，请稍后再试";
    case RequestErrorKind::SendTimeout: return "发送超时，请稍后再试";
    case RequestErrorKind::ReceiveTimeout: return "接收超时，请稍后再试";
    case RequestErrorKind::Certificate: return "安全证书验证失败";
    case RequestErrorKind::BadStatus: return httpStatusText(e.status());
    case RequestErrorKind::Cancel: return isTokenCancel(e) ? "登录已失效，请重新登录" : "请求已取消";
    case RequestErrorKind::Connection: return "网络连接失败，请检查网络设置";
    case RequestErrorKind::Other: return e.message().empty() ? "未知错误" : "请求失败: " + e.message();
  }
  return "未知错误";
}

std::string describeRequestError(const RequestError& e, std::string_view hostCode) {
  std::string code = errorCodeOf(e);
  if (hostCode == "RX01" || hostCode == "RX02") code += "|" + std::string(hostCode);
  return withCode(errorTextOf(e), code);
}

std::string errorMessageOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const RequestError& e) {
    return describeRequestError(e);
  } catch (const PlatformChannelError& e) {
    const std::string text = e.what();
    return withCode(text.empty() ? "系统通道调用失败" : text, "VP07");
  } catch (const std::exception& e) {
    std::string text = e.what();
    if (!text.empty() && text != "Exception") return withCode(text, "OT00");
  } catch (...) {
  }
  return withCode("未知错误：", "OT00");
}

}  // namespace vantorel::app
