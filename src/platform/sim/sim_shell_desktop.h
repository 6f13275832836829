// In-memory versions of the shell's desktop facilities for tests: each records what it
// was asked in public members and answers the way the test set it up. Outcomes that the
// real facility delivers later (fetches, inhibitor locks, dialogs, window activation) wait
// until the test completes them, so a test sees the state in between.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/main_loop.h"
#include "platform/browser_processes.h"
#include "platform/http_fetcher.h"
#include "platform/login_items.h"
#include "platform/network_info.h"
#include "platform/sim/sim_workspace.h"
#include "platform/sleep_inhibitor.h"
#include "platform/status_item.h"
#include "platform/window_activation.h"

namespace quibex {

class SimHttpFetcher final : public HttpFetcher {
 public:
  struct Pending {
    FetchRequest request;
    std::function<void(FetchResult)> done;
  };
  void fetch(FetchRequest request, std::function<void(FetchResult)> done) override {
    requests.push_back(request);
    pending.push_back({std::move(request), std::move(done)});
  }
  /// Completes the oldest pending fetch whose address ends with `suffix`; false if none.
  bool respond(const std::string& suffix, FetchResult result) {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      const std::string& url = it->request.url;
      if (url.size() >= suffix.size() &&
          url.compare(url.size() - suffix.size(), suffix.size(), suffix) == 0) {
        auto done = std::move(it->done);
        pending.erase(it);
        done(std::move(result));
        return true;
      }
    }
    return false;
  }
  std::size_t countOf(const std::string& suffix) const {
    std::size_t n = 0;
    for (const auto& r : requests)
      if (r.url.size() >= suffix.size() &&
          r.url.compare(r.url.size() - suffix.size(), suffix.size(), suffix) == 0)
        ++n;
    return n;
  }
  std::vector<FetchRequest> requests;  ///< every request, in order
  std::deque<Pending> pending;
};

class SimSleepInhibitor final : public SleepInhibitor {
 public:
  /// With a loop, requests are answered on it with `autoAnswer` (never inside `acquire`);
  /// without one, or with `autoAnswer` cleared, they wait for `answer`.
  explicit SimSleepInhibitor(MainLoop* loop = nullptr) : loop_(loop) {}

  LockId acquire(const InhibitRequest& request, std::function<void(InhibitOutcome)> done) override {
    LockId id = ++last_;
    requests.push_back(request);
    waiting[id] = std::move(done);
    if (loop_ && autoAnswer) {
      loop_->post([this, id, outcome = *autoAnswer] { answer(id, outcome); });
    }
    return id;
  }
  void release(LockId lock) override {
    released.push_back(lock);
    held.erase(lock);
    waiting.erase(lock);
  }
  /// Answers the oldest request still waiting.
  void answer(InhibitOutcome outcome) {
    if (!waiting.empty()) answer(waiting.begin()->first, std::move(outcome));
  }
  void answer(LockId id, InhibitOutcome outcome) {
    auto it = waiting.find(id);
    if (it == waiting.end()) return;  // released meanwhile
    auto done = std::move(it->second);
    waiting.erase(it);
    if (outcome) held.insert(id);
    done(outcome);
  }
  std::optional<InhibitOutcome> autoAnswer = InhibitOutcome{};
  std::vector<InhibitRequest> requests;
  std::vector<LockId> released;
  std::set<LockId> held;
  std::map<LockId, std::function<void(InhibitOutcome)>> waiting;

 private:
  MainLoop* loop_;
  LockId last_ = 0;
};

class SimLoginItems final : public LoginItemService {
 public:
  LoginItemStatus status() override { return current; }
  tl::expected<void, std::string> registerItem() override {
    calls.push_back("register");
    if (failure) return tl::unexpected(*failure);
    current = LoginItemStatus::enabled;
    return {};
  }
  tl::expected<void, std::string> unregisterItem() override {
    calls.push_back("unregister");
    if (failure) return tl::unexpected(*failure);
    current = LoginItemStatus::notRegistered;
    return {};
  }
  LoginItemStatus current = LoginItemStatus::notRegistered;
  std::optional<std::string> failure;
  std::vector<std::string> calls;
};

class SimNetworkInfo final : public NetworkInfo {
 public:
  tl::expected<std::vector<NetworkInterfaceEntry>, std::string> interfaces() override {
    if (listFailure) return tl::unexpected(*listFailure);
    return entries;
  }
  std::optional<std::string> macAddress(const std::string& name) override {
    auto it = macs.find(name);
    if (it == macs.end()) return std::nullopt;
    return it->second;
  }
  tl::expected<bool, std::string> wakesOnMagicPacket(const std::string& name) override {
    wolChecked.push_back(name);
    return wake;
  }
  std::vector<NetworkInterfaceEntry> entries;
  std::optional<std::string> listFailure;
  std::map<std::string, std::string> macs;
  tl::expected<bool, std::string> wake = false;
  std::vector<std::string> wolChecked;
};

class SimBrowserProcesses final : public BrowserProcesses {
 public:
  std::vector<int> find(const std::vector<std::string>& names) override {
    lastNames = names;
    ++finds;
    return pids;
  }
  void watch(const std::vector<std::string>& names, std::function<void(bool)> onChange) override {
    ++watches;
    lastNames = names;
    callback = std::move(onChange);
  }
  /// The browser starts (non-empty pids) or quits (empty), as the watch would report it.
  void set(std::vector<int> now) {
    bool was = !pids.empty();
    pids = std::move(now);
    if (callback && was != !pids.empty()) callback(!pids.empty());
  }
  std::vector<int> pids;
  std::vector<std::string> lastNames;
  int finds = 0;
  int watches = 0;
  std::function<void(bool)> callback;
};

class SimWindowActivator final : public WindowActivator {
 public:
  void activateWindowOf(std::vector<int> pids,
                        std::function<void(tl::expected<void, std::string>)> done) override {
    activated.push_back(pids);
    done(outcome);
  }
  tl::expected<void, std::string> outcome;
  std::vector<std::vector<int>> activated;
};

class SimStatusItemRenderer final : public StatusItemRenderer {
 public:
  void render(const StatusMenuSnapshot& snapshot) override {
    last = snapshot;
    ++renders;
  }
  StatusMenuSnapshot last;
  int renders = 0;
};

}  // namespace quibex
