#pragma once
// Test helper: a small HTTP/1.1 server on loopback with keep-alive, a handler per request, and
// counts of accepted connections. Used by the tests and the URL-test benchmark only.

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/asio.h"

namespace vantorel::http::testing {

namespace bhttp = boost::beast::http;
using TestRequest = bhttp::request<bhttp::string_body>;
using TestResponse = bhttp::response<bhttp::string_body>;

class TestServer {
 public:
  // handler fills the response (status 200, empty body, keep-alive as the request asks, by default).
  using Handler = std::function<void(const TestRequest&, TestResponse&)>;

  explicit TestServer(Handler handler, const std::string& address = "127.0.0.1")
      : handler_(std::move(handler)), acceptor_(io_, {asio::ip::make_address(address), 0}) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestServer() {
    io_.stop();
    thread_.join();
  }

  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  int Accepted() const { return accepted_.load(); }
  std::vector<TestRequest> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  Task<> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kUseTuple);
      if (ec) co_return;
      accepted_++;
      asio::co_spawn(io_, session(std::move(sock)), asio::detached);
    }
  }

  Task<> session(asio::ip::tcp::socket sock) {
    boost::beast::flat_buffer buf;
    for (;;) {
      TestRequest req;
      auto [ec, n] = co_await bhttp::async_read(sock, buf, req, kUseTuple);
      if (ec) co_return;
      {
        std::lock_guard lk(mu_);
        requests_.push_back(req);
      }
      TestResponse res{bhttp::status::ok, req.version()};
      res.keep_alive(req.keep_alive());
      handler_(req, res);
      if (res.result() == bhttp::status::no_content || res.result_int() < 200) {
        res.erase(bhttp::field::content_length);
      } else {
        res.prepare_payload();
      }
      bool keep = res.keep_alive();
      auto [wec, wn] = co_await bhttp::async_write(sock, res, kUseTuple);
      if (wec || !keep) {
        error_code ignored;
        sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        co_return;
      }
    }
  }

  Handler handler_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<TestRequest> requests_;
  std::thread thread_;
};

}  // namespace vantorel::http::testing
