// Sets an environment variable for a test's scope and restores it after.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace kestrilo::testing {

// The constructor saves the variable's current state and puts the given one, where nullopt stands
// for unset; the destructor puts the saved state back, so nested scopes on one name must end in
// reverse order.
class EnvScope {
 public:
  EnvScope(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // Copied before put() runs, since changing the environment can invalidate the pointer from
    // getenv.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    put(value);
  }
  ~EnvScope() { put(old_); }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  void put(const std::optional<std::string>& value) {
#if defined(_WIN32)
    _putenv_s(name_.c_str(), value ? value->c_str() : "");
#else
    if (value)
      setenv(name_.c_str(), value->c_str(), 1);
    else
      unsetenv(name_.c_str());
#endif
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace kestrilo::testing
