// The traffic, memory, logs and connections streams, and closing tracked connections. A stream
// answers as WebSocket text frames after an upgrade, else as a JSON reply whose body is flushed
// record by record (chunked on HTTP/1.1, DATA frames on HTTP/2).

#include <charconv>
#include <ctime>
#include <deque>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/observable/observable.h"
#include "hub/route/http.h"
#include "tunnel/statistic/manager.h"

namespace vantorel::route {

namespace {

// Sends records one by one over the chosen transport, reusing one buffer.
class StreamWriter {
 public:
  explicit StreamWriter(Ctx& c) : c_(c) {}
  ~StreamWriter() { c_.ex.OnGone(nullptr); }

  // Upgrades (true when switched) or starts the streamed reply; false: the stream must end.
  Task<bool> Begin() {
    ws_ = c_.req[http::field::upgrade] == "websocket";
    if (ws_) co_return co_await WsUpgrade(c_);
    auto head = c_.Reply(http::status::ok);
    head.set(http::field::content_type, "application/json");
    co_return co_await c_.ex.BeginStream(std::move(head));
  }

  // f runs when the peer is known to be gone while the stream waits for its next record.
  void OnGone(std::function<void()> f) { c_.ex.OnGone(std::move(f)); }

  // One record: its JSON text and line feed. Encoded before the write starts, so the caller's
  // value need not outlive this call.
  Task<bool> Send(const boost::json::value& v) {
    buf_.clear();
    auto text = EncodeJSON(v);
    if (!ws_) {
      buf_ = std::move(text);
      return c_.ex.WriteBody(buf_);
    }
    buf_ = WsFrameHeader(1, text.size());
    buf_ += text;
    return c_.ex.Write(buf_);
  }
  Task<bool> Send(const boost::json::object& o) { return Send(boost::json::value(o)); }

 private:
  Ctx& c_;
  bool ws_ = false;
  std::string buf_;
};

// Ticks every period until a send fails; send(writer) sends one record.
template <class F>
Task<void> periodic(Ctx& c, Clock::duration period, bool sendFirst, F send) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  StreamWriter w(c);
  if (!co_await w.Begin()) co_return;
  w.OnGone([&timer] { timer.cancel(); });
  if (sendFirst && !co_await send(w)) co_return;
  auto next = Clock::now() + period;
  for (;;) {
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(kUseTuple);
    if (ec) co_return;
    next += period;
    if (!co_await send(w)) co_return;
    // Ticks that passed while a slow client held the send up are dropped, as a ticker drops
    // them: the client gets the present state once, not a burst of every record it missed.
    if (auto now = Clock::now(); next <= now) next += ((now - next) / period + 1) * period;
  }
}

Task<void> traffic(Ctx& c) {
  auto send = [](StreamWriter& w) -> Task<bool> {
    auto& m = statistic::SharedManager();
    auto [up, down] = m.Now();
    auto [upTotal, downTotal] = m.Total();
    boost::json::object o;
    o["up"] = up;
    o["down"] = down;
    o["upTotal"] = upTotal;
    o["downTotal"] = downTotal;
    co_return co_await w.Send(o);
  };
  co_await periodic(c, std::chrono::seconds(1), false, send);
}

Task<void> memory(Ctx& c) {
  auto first = std::make_shared<bool>(true);
  auto send = [first](StreamWriter& w) -> Task<bool> {
    uint64_t inuse = statistic::SharedManager().Memory();
    // The first record reports 0, as tools expect of the first sample.
    if (*first) inuse = 0;
    *first = false;
    boost::json::object o;
    o["inuse"] = inuse;
    o["oslimit"] = 0;
    co_return co_await w.Send(o);
  };
  co_await periodic(c, std::chrono::seconds(1), false, send);
}

std::string localClock() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Task<void> logs(Ctx& c) {
  auto levelText = c.Query("level");
  if (levelText.empty()) levelText = "info";
  const auto& levels = log::LevelMapping();
  auto it = levels.find(levelText);
  if (it == levels.end()) co_return co_await SendError(c, http::status::bad_request, kBodyInvalid);
  auto level = it->second;
  bool structured = c.Query("format") == "structured";
  StreamWriter w(c);
  if (!co_await w.Begin()) co_return;

  auto sub = log::Subscribe();
  // The forwarder drains the subscription without waiting; what the local queue cannot take is
  // dropped, so a slow client never holds the logger back.
  auto local = std::make_shared<observable::Subscriber<log::Event>>(1024);
  w.OnGone([local] { local->Close(); });
  auto ex = co_await asio::this_coro::executor;
  Spawn(ex, [sub, local]() -> Task<void> {
    while (auto ev = co_await sub->Receive()) local->Offer(*ev);
    local->Close();
  });
  for (;;) {
    auto ev = co_await local->Receive();
    if (!ev) break;
    if (ev->LogLevel < level) continue;
    boost::json::object o;
    if (structured) {
      o["time"] = localClock();
      o["level"] = ev->LogLevel == log::LogLevel::Warning ? std::string_view("warn") : ev->Type();
      o["message"] = ev->Payload;
      o["fields"] = boost::json::array();
    } else {
      o["type"] = ev->Type();
      o["payload"] = ev->Payload;
    }
    if (!co_await w.Send(o)) break;
  }
  log::UnSubscribe(sub);
}

Task<void> connections(Ctx& c) {
  auto& m = statistic::SharedManager();
  if (c.Left() == 1) {
    if (c.Method() == http::verb::get) {
      if (c.req[http::field::upgrade] != "websocket") {
        auto snap = boost::json::value_from(m.Snapshot());
        co_return co_await SendJSON(c, std::move(snap));
      }
      int64_t interval = 1000;
      auto text = c.Query("interval");
      if (!text.empty()) {
        std::string_view t = text;
        if (t.front() == '+') t.remove_prefix(1);
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), interval);
        if (ec != std::errc() || p != t.data() + t.size())
          co_return co_await SendError(c, http::status::bad_request, kBodyInvalid);
      }
      // A period the timer cannot run is no stream at all.
      if (interval <= 0 || interval > int64_t(24) * 3600 * 1000)
        co_return co_await SendError(c, http::status::bad_request, kBodyInvalid);
      auto send = [](StreamWriter& w) -> Task<bool> {
        auto snap = boost::json::value_from(statistic::SharedManager().Snapshot());
        co_return co_await w.Send(snap);
      };
      co_return co_await periodic(c, std::chrono::milliseconds(interval), true, send);
    }
    if (c.Method() == http::verb::delete_) {
      m.Range([](const statistic::TrackerPtr& t) {
        (void)t->Close();
        return true;
      });
      co_return co_await SendNoContent(c);
    }
    co_return co_await SendMethodNotAllowed(c, "GET DELETE");
  }
  if (c.Left() == 2) {
    if (c.Method() != http::verb::delete_) co_return co_await SendMethodNotAllowed(c, "DELETE");
    if (auto t = m.Get(GetEscapeParam(c.Seg(1)))) (void)t->Close();
    co_return co_await SendNoContent(c);
  }
  co_await SendNotFound(c);
}

}  // namespace

Task<void> ServeStreams(Ctx& c) {
  const std::string first = c.Seg();
  if (first == "connections") co_return co_await connections(c);
  if (c.Left() != 1) co_return co_await SendNotFound(c);
  if (c.Method() != http::verb::get) co_return co_await SendMethodNotAllowed(c, "GET");
  if (first == "traffic") co_return co_await traffic(c);
  if (first == "memory") co_return co_await memory(c);
  co_await logs(c);
}

}  // namespace vantorel::route
