// A stand-in for the engine library of the service path: every export records its call (name and
// texts, in order) and answers what the test configured. Built as libzelvo.so for the tests.
// Answers to ports are posted from threads of its own, as the engine's would be.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/native_api.h"

namespace {

struct State {
  std::mutex mutex;
  const VantorelNativeApi* api = nullptr;
  std::vector<std::string> journal;
  std::map<std::string, std::string> answers;
  std::string journalText;
  int outstanding = 0;  // texts handed out and not yet freed
  std::vector<std::thread> threads;
};

State& state() {
  static State* s = new State;
  return *s;
}

void record(std::vector<std::string> parts) {
  std::string line;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) line += '\x1f';
    line += parts[i];
  }
  std::lock_guard lock(state().mutex);
  state().journal.push_back(std::move(line));
}

std::string answer(const std::string& key, const std::string& fallback = "") {
  std::lock_guard lock(state().mutex);
  auto it = state().answers.find(key);
  return it == state().answers.end() ? fallback : it->second;
}

char* handOut(const std::string& text) {
  std::lock_guard lock(state().mutex);
  ++state().outstanding;
  return ::strdup(text.c_str());
}

// Posts the texts in order from another thread.
void postLater(int64_t port, std::vector<std::string> texts) {
  std::lock_guard lock(state().mutex);
  const VantorelNativeApi* api = state().api;
  state().threads.emplace_back([api, port, texts = std::move(texts)] {
    for (const auto& t : texts)
      if (api) api->postText(port, t.c_str());
  });
}

}  // namespace

extern "C" {

// ---- the library's exports

void initNativeApiBridge(const void* data) {
  record({"initNativeApiBridge"});
  std::lock_guard lock(state().mutex);
  state().api = static_cast<const VantorelNativeApi*>(data);
}

void attachInvokePort(int64_t port) { record({"attachInvokePort", std::to_string(port)}); }

void attachMessagePort(int64_t port) { record({"attachMessagePort", std::to_string(port)}); }

void quickStart(char* home, char* params, char* st, int64_t port) {
  record({"quickStart", home, params, st});
  // A second answer must be dropped by the app.
  postLater(port, {answer("quickStart"), "late answer"});
}

void invokeAction(char* request, int64_t port) {
  record({"invokeAction", request});
  postLater(port, {std::string("reply to ") + request, "late answer"});
}

void setProcessMap(char* text) { record({"setProcessMap", text}); }
void setFdMap(char* text) { record({"setFdMap", text}); }
void updateDns(char* text) { record({"updateDns", text}); }

void freeCString(char* text) {
  record({"freeCString", text ? text : "(null)"});
  std::lock_guard lock(state().mutex);
  --state().outstanding;
  std::free(text);
}

char* startTUN(int fd) {
  record({"startTUN", std::to_string(fd)});
  return handOut("tun " + std::to_string(fd));
}

char* getCurrentProfileName() {
  record({"getCurrentProfileName"});
  return handOut(answer("getCurrentProfileName"));
}

char* getTraffic() {
  record({"getTraffic"});
  return handOut(answer("getTraffic"));
}

void startListener() { record({"startListener"}); }

char* getAndroidVpnOptions() {
  record({"getAndroidVpnOptions"});
  return handOut(answer("getAndroidVpnOptions"));
}

// ---- for the tests (not the engine's)

// What an export answers from now on (by its name).
void fakeZelvoAnswer(const char* name, const char* text) {
  std::lock_guard lock(state().mutex);
  state().answers[name] = text;
}

// The calls so far, one a line, the texts of a call separated by 0x1f. Valid until the next call.
const char* fakeZelvoJournal() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state().mutex);
    threads.swap(state().threads);
  }
  for (auto& t : threads) t.join();  // every pending answer has been posted
  std::lock_guard lock(state().mutex);
  state().journalText.clear();
  for (const auto& l : state().journal) state().journalText += l + "\n";
  return state().journalText.c_str();
}

int fakeZelvoOutstandingTexts() {
  std::lock_guard lock(state().mutex);
  return state().outstanding;
}

// Posts a text to a port as the engine would (from a thread of its own).
void fakeZelvoPost(int64_t port, const char* text) { postLater(port, {text}); }

void fakeZelvoReset() {
  fakeZelvoJournal();
  std::lock_guard lock(state().mutex);
  state().journal.clear();
  state().answers.clear();
}
}
