// vantorel-appctl: the app without its screens. It starts the core as the app does, imports a
// subscription, connects and disconnects, switches mode and node, tests delays and shows traffic,
// with the system proxy following the connection. Commands come from -c options, then from
// standard input, one per line; each command answers with one JSON line {"reply": ...}.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <unistd.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "control/app_controller.h"
#include "core/core_client.h"
#include "core/core_facade.h"
#include "desktop/app_directories.h"
#include "desktop/app_preferences.h"
#include "model/enums.h"
#include "model/selector.h"
#include "runtime/async.h"
#include "runtime/console.h"
#include "system/privilege.h"
#include "system/proxy_backends.h"
#include "system/system_proxy.h"

namespace app = vantorel::app;
using app::Task;

namespace {

const char* const kHelp = R"(commands:
  import URL        download a subscription, store it, make it current and apply it
  connect           start proxying (the system proxy follows when its switch is on)
  disconnect        stop proxying
  mode rule|global  switch the routing mode; the selected node follows into the mode's group
  select NAME       select a node in the current mode's group
  delay [NAME...]   test latency (every node of the mode's group when no name is given)
  groups            the core's groups with their selected member
  status            running, run time, samples, last and total traffic
  watch SECONDS     a status line after every poll, for SECONDS
  system-proxy on|off   the system-proxy switch
  help              this text
  quit              disconnect, stop the core, restore the system proxy, exit)";

// Serialised JSON escapes line breaks inside strings, so each reply stays on one output line and a
// reader can parse the output line by line.
void reply(boost::json::object o) { app::consolePrint(boost::json::serialize(o)); }

// Splits on runs of whitespace, so "  mode   rule " gives {"mode", "rule"} and a blank line gives
// an empty vector, which Shell::run skips without a reply.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

boost::json::object statusOf(app::AppController& c) {
  const auto& rt = c.runtime();
  const app::Traffic last = app::lastTrafficOrZero(*rt.trafficSamples());
  boost::json::object o{{"reply", "status"},
                        {"ok", true},
                        {"running", c.global().isStarted()},
                        {"samples", rt.trafficSamples()->size()},
                        {"up", last.up.value},
                        {"down", last.down.value},
                        {"totalUp", rt.totalTraffic().up.value},
                        {"totalDown", rt.totalTraffic().down.value}};
  // Both branches are wrapped in a JSON value so that the conditional has one type. Without a run
  // time the key is still present, as null.
  o["runTime"] = rt.runTime() ? boost::json::value(*rt.runTime()) : boost::json::value(nullptr);
  return o;
}

class Shell {
 public:
  Shell(app::AppController& controller, app::system::SystemProxyHelper* proxy) : c_(controller), proxy_(proxy) {}

  // The line is taken by value so that the coroutine keeps its own copy across suspensions.
  // dispatch receives references to cmd, w and line, which is sound because this frame awaits it
  // to the end.
  Task<> run(std::string line) {
    auto w = words(line);
    if (w.empty()) co_return;
    const std::string cmd = w[0];
    // A standard exception from any command becomes a failed reply and the session goes on. For
    // example, "watch abc" makes std::stoi throw, and the answer is {"reply": "watch", "ok":
    // false, ...}.
    try {
      co_await dispatch(cmd, w, line);
    } catch (const std::exception& e) {
      reply({{"reply", cmd}, {"ok", false}, {"error", e.what()}});
    }
  }

  Task<> quit() {
    // The order matters: the connection is ended while the core is still there to take part, then
    // the core is stopped, then its server is closed. The system proxy is switched off after that,
    // and the event loop is told to exit last, since the awaits above need it running.
    if (c_.runtime().isStart() || c_.global().isStarted()) co_await c_.updateStatus(false);
    co_await c_.facade().stopCore();
    co_await c_.facade().client().closeServer();
    if (proxy_) co_await proxy_->disableSystemProxy();
    reply({{"reply", "quit"}, {"ok", true}});
    QCoreApplication::exit(0);
  }

 private:
  // Worked out from the engine's mode on each call, so after a "mode" command the next "select" or
  // "delay" already uses the new mode's group.
  std::string modeGroup() const { return app::nodeGroupOf(c_.engine().mode()); }

  Task<> dispatch(const std::string& cmd, const std::vector<std::string>& w, const std::string& line) {
    if (cmd == "help") {
      app::consolePrint(kHelp);
    } else if (cmd == "import" && w.size() == 2) {
      app::Profile p = co_await c_.importProfile(w[1]);
      reply({{"reply", cmd}, {"ok", true}, {"id", p.id}, {"label", p.label ? *p.label : p.id}});
    } else if (cmd == "connect") {
      co_await c_.updateStatus(true);
      reply({{"reply", cmd}, {"ok", true}, {"port", c_.engine().mixedPort()}});
    } else if (cmd == "disconnect") {
      co_await c_.updateStatus(false);
      reply({{"reply", cmd}, {"ok", true}});
    } else if (cmd == "mode" && w.size() == 2 && (w[1] == "rule" || w[1] == "global")) {
      const app::Mode mode = w[1] == "rule" ? app::Mode::rule : app::Mode::global;
      co_await c_.switchMode(mode, selected_);
      co_await c_.global().reloadGroups();
      reply({{"reply", cmd}, {"ok", true}, {"mode", w[1]}});
    } else if (cmd == "select" && w.size() >= 2) {
      selected_ = line.substr(line.find(w[1]));
      const std::string group = modeGroup();
      co_await c_.changeProxy(group, selected_);
      co_await c_.global().reloadGroups();
      reply({{"reply", cmd},
             {"ok", true},
             {"group", modeGroup()},
             {"now", c_.proxies().selectedIn(modeGroup()).value_or("")}});
    } else if (cmd == "delay") {
      std::vector<std::string> names(w.begin() + 1, w.end());
      if (names.empty())
        for (const auto& g : c_.proxies().groups())
          if (g.name == modeGroup())
            for (const auto& p : g.all) names.push_back(p.name);
      boost::json::object delays;
      for (const auto& n : names) {
        app::Delay d = co_await c_.testDelay(n);
        delays[n] = d.value ? boost::json::value(*d.value) : boost::json::value(nullptr);
      }
      reply({{"reply", cmd}, {"ok", true}, {"delays", delays}});
    } else if (cmd == "groups") {
      co_await c_.global().reloadGroups();
      boost::json::object groups;
      for (const auto& g : c_.proxies().groups()) {
        boost::json::array all;
        for (const auto& p : g.all) all.emplace_back(p.name);
        groups[g.name] = {{"type", app::nameOf(g.type)}, {"now", g.now ? *g.now : ""}, {"all", all}};
      }
      reply({{"reply", cmd}, {"ok", true}, {"groups", groups}});
    } else if (cmd == "status") {
      reply(status());
    } else if (cmd == "watch" && w.size() == 2) {
      const int seconds = std::stoi(w[1]);
      auto& tick = c_.trafficTick();
      auto before = tick;
      tick = [this, before] {
        if (before) before();
        reply(status());
      };
      co_await app::sleepFor(std::chrono::seconds(seconds));
      tick = before;
      reply({{"reply", cmd}, {"ok", true}});
    } else if (cmd == "system-proxy" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
      auto props = c_.config().networkProps();
      props.systemProxy = w[1] == "on";
      c_.config().setNetworkProps(props);
      reply({{"reply", cmd}, {"ok", true}});
    } else if (cmd == "quit") {
      co_await quit();
    } else {
      reply({{"reply", cmd}, {"ok", false}, {"error", "unknown command or wrong arguments; try help"}});
    }
  }

  boost::json::object status() { return statusOf(c_); }

  app::AppController& c_;
  app::system::SystemProxyHelper* proxy_;
  // Set by "select" and handed to switchMode by "mode", which is how a chosen node is carried from
  // one mode's group to the other.
  std::string selected_;
};

// Everything the tool holds for its run; its coroutines are members, so what they use outlives them.
class Tool {
 public:
  Tool(std::unique_ptr<app::system::SystemProxyBackend> backend, QStringList commands)
      : backend_(std::move(backend)), commands_(std::move(commands)) {}

  Task<> start() {
    const QString homeDir = co_await app::desktop::AppDirectories::instance().homePath();
    // The engine settings saved under "zelvo_config", as the app reads them at start; else the
    // defaults.
    std::unique_ptr<app::ZelvoConfig> saved;
    std::string failure;
    try {
      saved = co_await app::desktop::AppPreferences::instance().readZelvoConfig();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      reply({{"reply", "ready"}, {"ok", false}, {"error", "the saved engine settings do not read: " + failure}});
      QCoreApplication::exit(1);
      co_return;
    }
    engine_ = saved ? std::move(saved) : std::make_unique<app::ZelvoConfig>();
    controller_ =
        std::make_unique<app::AppController>(app::core::CoreFacade::instance(), *engine_, config_, proxies_, runtime_);
    privilege_ = app::system::platformPrivilegeBackend();
    controller_->global().authorizeCore = [this]() -> Task<app::AuthorizeCode> {
      return app::system::authorizeCore(*privilege_, app::core::coreProgramPath());
    };
    if (printPolls_) {
      controller_->trafficTick() = [this] {
        auto o = statusOf(*controller_);
        o["reply"] = "poll";
        reply(o);
      };
    }
    if (backend_) {
      proxy_ = std::make_unique<app::system::SystemProxyHelper>(std::move(backend_), homeDir);
      // The first state is "not running": whatever a crashed run left is put back now.
      selector_ = std::make_unique<app::Selector<app::ProxyState>>(
          std::initializer_list<app::Notifier*>{&runtime_, &config_, engine_.get()},
          [this] { return app::ProxyState::from(runtime_.isStart(), config_, *engine_); },
          [this](const app::ProxyState& s) { app::spawn(proxy_->updateSystemProxy(s), "system proxy"); }, true);
    }
    shell_ = std::make_unique<Shell>(*controller_, proxy_.get());
    failure.clear();
    try {
      co_await controller_->global().initCoreAndApply();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      // A core that cannot be initialised (its geo databases missing) ends the start.
      reply({{"reply", "ready"}, {"ok", false}, {"error", failure}});
      co_await controller_->facade().stopCore();
      QCoreApplication::exit(1);
      co_return;
    }
    reply({{"reply", "ready"}, {"ok", true}, {"home", homeDir.toStdString()}});
    for (const auto& c : commands_) co_await shell_->run(c.toStdString());
    input_ = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(input_.get(), &QSocketNotifier::activated, [this] { readInput(); });
  }

  void setTestUrl(std::string url) {
    auto s = config_.appSetting();
    s.testUrl = std::move(url);
    config_.setAppSetting(s);
  }
  void printPolls() { printPolls_ = true; }

  // Ctrl-C and SIGTERM end the run in order, as "quit" does.
  void stop() {
    // Reached from a signal, from the end of input or from a read error, possibly more than once;
    // stopping_ lets only the first call through. Before shell_ exists there is nothing to quit,
    // and the call does nothing.
    if (stopping_ || !shell_) return;
    stopping_ = true;
    // A descriptor at end of input stays readable, so the notifier would keep firing while quit is
    // still working.
    if (input_) input_->setEnabled(false);
    // Goes through the same runner as the commands from standard input, so with piped input quit
    // is handed over after the last complete line.
    app::spawn(runner_.run([this]() { return shell_->quit(); }), "quit");
  }

 private:
  // Does one read per activation, so it does not block the event loop waiting for more. A chunk
  // may hold several lines or part of one: after "status\ngro", "status" is run and "gro" stays in
  // pending_ until a later read brings "ups\n".
  void readInput() {
    char buf[4096];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      stop();
      return;
    }
    pending_.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      // The line is captured by copy because the local ends with this loop pass, while the command
      // may start or continue later.
      app::spawn(runner_.run([this, line]() { return shell_->run(line); }), "command");
    }
  }

  // Declaration order matters from here on, as members are destroyed in reverse. The controller
  // and the selector refer to the engine settings, configuration and runtime state, and the shell
  // refers to the controller and the proxy helper, so each is declared after what it uses.
  std::unique_ptr<app::system::SystemProxyBackend> backend_;
  QStringList commands_;
  std::unique_ptr<app::ZelvoConfig> engine_;
  app::Config config_;
  app::ProxiesState proxies_;
  app::RuntimeState runtime_;
  std::unique_ptr<app::AppController> controller_;
  bool printPolls_ = false;
  std::unique_ptr<app::system::PrivilegeBackend> privilege_;
  std::unique_ptr<app::system::SystemProxyHelper> proxy_;
  std::unique_ptr<app::Selector<app::ProxyState>> selector_;
  std::unique_ptr<Shell> shell_;
  std::unique_ptr<QSocketNotifier> input_;
  app::SerialRunner runner_;
  std::string pending_;
  bool stopping_ = false;
};

// Carries signals into the event loop: the handler writes to [1] and a notifier in main watches
// [0]. It is global because a signal handler gets no pointer to its own data.
int signalPipe[2] = {-1, -1};

void onSignal(int) {
  // write() may be called from a signal handler, whereas allocating, printing or touching Qt
  // objects may not. The byte's value has no meaning; its arrival is the message.
  const char c = 1;
  [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication qapp(argc, argv);
  // Qt builds its standard app data paths from these two names, so they are set before any folder
  // is looked up.
  QCoreApplication::setOrganizationName("Vantorel");
  QCoreApplication::setApplicationName("Vantorel");
  QCommandLineParser args;
  args.setApplicationDescription(QString("The Vantorel app without its screens.\n\n") + kHelp);
  args.addHelpOption();
  QCommandLineOption home("home", "The app's home folder (default: the platform's app data folder).", "DIR");
  QCommandLineOption commands({"c", "command"}, "A command to run before standard input is read (repeatable).", "CMD");
  QCommandLineOption proxyKind("system-proxy",
                               "Which system proxy to drive: auto (by the desktop), gnome, kde, networksetup or none.",
                               "KIND", "auto");
  QCommandLineOption networksetup("networksetup", "The networksetup program (with --system-proxy networksetup).",
                                  "PATH", "/usr/sbin/networksetup");
  QCommandLineOption testUrl("test-url", "The address that delay tests fetch (the app's test URL setting).", "URL");
  QCommandLineOption printPolls("print-polls", "Print a status line {\"reply\": \"poll\"} after every traffic poll.");
  args.addOptions({home, commands, proxyKind, networksetup, testUrl, printPolls});
  // Prints the help or an error for an unknown option and exits by itself in those cases, so the
  // code below sees only options that parsed.
  args.process(qapp);

  if (args.isSet(home)) app::desktop::AppDirectories::setHomeOverride(args.value(home));

  // With "none" the backend stays null, and Tool then creates neither the proxy helper nor the
  // selector that follows the connection. An unknown kind ends with exit code 2 before anything is
  // started.
  const QString kind = args.value(proxyKind);
  std::unique_ptr<app::system::SystemProxyBackend> backend;
  if (kind == "auto")
    backend = app::system::platformSystemProxyBackend();
  else if (kind == "gnome")
    backend = std::make_unique<app::system::GnomeSystemProxyBackend>();
  else if (kind == "kde")
    backend = std::make_unique<app::system::KdeSystemProxyBackend>();
  else if (kind == "networksetup")
    backend = std::make_unique<app::system::MacSystemProxyBackend>(args.value(networksetup));
  else if (kind != "none") {
    std::cerr << "unknown --system-proxy " << kind.toStdString() << "\n";
    return 2;
  }

  Tool tool(std::move(backend), args.values(commands));
  if (args.isSet(testUrl)) tool.setTestUrl(args.value(testUrl).toStdString());
  if (args.isSet(printPolls)) tool.printPolls();
  if (::pipe(signalPipe) == 0) {
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
  }
  // Each activation takes one byte from the pipe, so a second Ctrl-C only leads to another stop()
  // call, which returns at once.
  QSocketNotifier signals(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&signals, &QSocketNotifier::activated, [&] {
    char c;
    [[maybe_unused]] auto n = ::read(signalPipe[0], &c, 1);
    tool.stop();
  });
  app::spawn(tool.start(), "start-up");
  // Returns the code passed to QCoreApplication::exit: 0 after quit, 1 when the start failed. The
  // tool lives on this stack frame, so it outlasts the event loop that resumes its coroutines.
  return qapp.exec();
}
