// A host thread for tests: runs calls of the library on one thread of its
// own, so that each test starts with fresh per-thread working storage (and a
// test can play several host threads at once). The thread ends, and its
// storage is released, when the object goes.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kestrilo::testing {

class HostThread {
 public:
  HostThread() : thread_([this] { loop(); }) {}
  ~HostThread() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  HostThread(const HostThread&) = delete;
  HostThread& operator=(const HostThread&) = delete;

  // Runs fn on the host thread and waits for it.
  void run(const std::function<void()>& fn) {
    std::unique_lock<std::mutex> lock(mu_);
    job_ = &fn;
    cv_.notify_all();
    cv_.wait(lock, [this] { return job_ == nullptr; });
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || job_ != nullptr; });
      if (job_ != nullptr) {
        const std::function<void()>* job = job_;
        lock.unlock();
        (*job)();
        lock.lock();
        job_ = nullptr;
        cv_.notify_all();
        continue;
      }
      if (stop_) return;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void()>* job_ = nullptr;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kestrilo::testing
