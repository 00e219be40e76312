// What the framework's integration tests share: the test application's
// context and commands, a real HTTPS server on loopback, and helpers that
// drive real web views from the test thread.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app.h"
#include "command.h"
#include "context.h"
#include "window.h"

namespace tovek::framework::test {

// The test application: product "Framework Test" 0.9.1; a 2 x 2 default
// icon (red, green / blue, white at half alpha); assets /index.html,
// /frames.html, /frame.html; windows "main" and "win-*" may call every test
// command and the core set, from local pages and from https://127.0.0.1.
Context make_test_context();

// The test commands (see harness.cpp), counting every call that reaches them.
bool handle_test_command(CommandCall call);
int handled_count(const std::string& command);

// Trusts `cert_pem_path` for 127.0.0.1 in this application's web data only.
void trust_certificate(const AppHandle& app, const std::string& cert_pem_path);

// A throw-away certificate for 127.0.0.1 and an HTTPS server using it.
class HttpsServer {
 public:
  // Creates a key and a certificate in a new temporary directory.
  HttpsServer();
  ~HttpsServer();
  // Starts serving docroot() on 127.0.0.1:`port`; false when it failed.
  bool start(int port);
  const std::string& cert_path() const { return cert_; }
  const std::string& docroot() const { return docroot_; }
  std::string origin() const;
  void write_file(const std::string& name, const std::string& content) const;

 private:
  std::string dir_, cert_, key_, docroot_;
  int port_ = 0;
  int pid_ = -1;
};

// Polls `done` every 20 ms until it answers true or `timeout` passes.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(15));

// Runs `body` as an async function in the window's top frame (it may
// `await`) and answers its JSON value, or the script's error.
std::expected<nlohmann::json, std::string> run_js(const Window& window, const std::string& body);

// Waits until the window has committed an address starting with `prefix`
// and its document has loaded.
bool wait_loaded(const Window& window, const std::string& prefix);

// What callbacks on the main thread record while the test thread reads it:
// every access holds the list's lock, and readers get copies.
template <class T>
class SharedList {
 public:
  void push(T item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::vector<T> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  // The last item; the list must not be empty.
  T back() const {
    std::lock_guard lock(mutex_);
    return items_.back();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<T> items_;
};

// Records the events of windows; the record outlives the log, since the
// windows may report after the test is done with it.
class EventLog {
 public:
  void attach(const Window& window);
  template <class E>
  int count() const {
    int n = 0;
    for (const auto& e : record_->items()) n += std::holds_alternative<E>(e) ? 1 : 0;
    return n;
  }
  std::vector<WindowEvent> events() const { return record_->items(); }

 private:
  std::shared_ptr<SharedList<WindowEvent>> record_ = std::make_shared<SharedList<WindowEvent>>();
};

// The page that probes what a frame can reach and reports it to its parent;
// served as the asset /frame.html and by the HTTPS server.
std::string frame_probe_page();

// The asset page addresses.
inline constexpr char kIndexUri[] = "tovek-asset://localhost/index.html";
inline constexpr char kFramesUri[] = "tovek-asset://localhost/frames.html";

}  // namespace tovek::framework::test
