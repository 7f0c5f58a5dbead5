// Captures what the trace writer sends to the debug output, for tests: the
// run-time's debug output hook is replaced while the object lives. Optionally
// the thread id is replaced too. Lines are kept as the receiver would read
// them: up to the first zero byte.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"

namespace kestrilo::testing {

class DebugCapture {
 public:
  DebugCapture() {
    instance() = this;
    previous_output_ = runtime::hooks::set_debug_output(&capture);
  }
  ~DebugCapture() {
    runtime::hooks::set_debug_output(previous_output_);
    if (thread_id_set_) runtime::hooks::set_thread_id(previous_thread_id_);
    instance() = nullptr;
  }
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  // Every line from now on shows this thread id.
  void fake_thread_id(std::uint32_t id) {
    fake_id() = id;
    if (!thread_id_set_) previous_thread_id_ = runtime::hooks::set_thread_id(&fixed_id);
    thread_id_set_ = true;
  }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  static DebugCapture*& instance() {
    static DebugCapture* p = nullptr;
    return p;
  }
  static std::atomic<std::uint32_t>& fake_id() {
    static std::atomic<std::uint32_t> id{0};
    return id;
  }
  static std::uint32_t fixed_id() { return fake_id().load(); }
  static int capture(const char* text) {
    DebugCapture* self = instance();
    std::lock_guard<std::mutex> lock(self->mu_);
    self->lines_.emplace_back(text);
    return 0;
  }

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  runtime::hooks::DebugOutputFn previous_output_ = nullptr;
  runtime::hooks::ThreadIdFn previous_thread_id_ = nullptr;
  bool thread_id_set_ = false;
};

}  // namespace kestrilo::testing
