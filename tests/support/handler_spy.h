// Puts a spy in front of the real file handler while the object lives: it
// records each call (operation, organisation, calling thread) and can fail
// chosen calls with a given status instead of passing them on.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fcd/fcd.h"
#include "platform/file_handler.h"

namespace kestrilo::testing {

class HandlerSpy {
 public:
  struct Call {
    platform::OpCode op;
    std::uint8_t organisation;
    std::thread::id thread;
  };
  // Returns true (and sets the status itself) to fail the call.
  using Fault = std::function<bool(const Call&, platform::Fcd&)>;

  HandlerSpy() {
    instance() = this;
    previous_ = platform::set_file_handler(&spy);
  }
  ~HandlerSpy() {
    platform::set_file_handler(previous_);
    instance() = nullptr;
  }
  HandlerSpy(const HandlerSpy&) = delete;
  HandlerSpy& operator=(const HandlerSpy&) = delete;

  void set_fault(Fault f) {
    std::lock_guard<std::mutex> lock(mu_);
    fault_ = std::move(f);
  }
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Calls with this operation on files of this organisation.
  std::size_t count(platform::OpCode op, std::uint8_t organisation) const {
    std::size_t n = 0;
    for (const Call& c : calls())
      if (c.op == op && c.organisation == organisation) ++n;
    return n;
  }
  std::size_t count(platform::OpCode op, std::uint8_t organisation, std::thread::id thread) const {
    std::size_t n = 0;
    for (const Call& c : calls())
      if (c.op == op && c.organisation == organisation && c.thread == thread) ++n;
    return n;
  }

 private:
  static HandlerSpy*& instance() {
    static HandlerSpy* p = nullptr;
    return p;
  }
  static void spy(platform::OpCode op, platform::Fcd& fcd) {
    HandlerSpy* self = instance();
    Call call{op, fcd.byte(platform::fcd::kOrganisation), std::this_thread::get_id()};
    Fault fault;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->calls_.push_back(call);
      fault = self->fault_;
    }
    if (fault && fault(call, fcd)) return;
    platform::file_handler(op, fcd);
  }

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  Fault fault_;
  platform::FileHandlerFn previous_ = nullptr;
};

}  // namespace kestrilo::testing
