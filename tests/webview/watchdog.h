// Ends a window's Run after `limit` unless destroyed first, so that a broken
// page fails the test instead of hanging it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "webview/webview.h"

namespace mirlot::test {

class Watchdog {
 public:
  Watchdog(webview::WebView& view, std::chrono::seconds limit) {
    thread_ = std::thread([this, &view, limit] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, limit, [this] { return stopped_; })) {
        fired_ = true;
        view.Dispatch([&view] { view.Terminate(); });
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool fired() const { return fired_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace mirlot::test
