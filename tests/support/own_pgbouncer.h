// A PgBouncer of a test's own in front of a server of the test's own,
// started and stopped by tests/support/pgbouncer.sh.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace kestrilo::testing {

// Runs pgbouncer.sh with `words` and gives what it printed, or "" when it failed.
inline std::string pgbouncer_script(const std::string& words) {
  const std::string script = (std::filesystem::path(__FILE__).parent_path() / "pgbouncer.sh").string();
  std::string out;
  if (FILE* f = popen(("bash " + script + " " + words + " 2>/dev/null").c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, f) != nullptr) out += buf;
    if (pclose(f) != 0) out.clear();
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The installed version ("1.18.0"), "" when PgBouncer is not installed.
inline std::string pgbouncer_version() { return pgbouncer_script("version"); }

// True when `version` is at least major.minor.
inline bool pgbouncer_at_least(const std::string& version, int major, int minor) {
  int a = 0, b = 0;
  if (std::sscanf(version.c_str(), "%d.%d", &a, &b) != 2) return false;
  return a > major || (a == major && b >= minor);
}

// PgBouncer on loopback in front of the server at `server_port`; `mode` is
// "session" or "transaction", `pool` its server connections. Stopped with the object.
class OwnPgBouncer {
 public:
  OwnPgBouncer(const std::string& server_port, const std::string& mode, int pool) {
    const std::string out = pgbouncer_script("start " + server_port + " " + mode + " " + std::to_string(pool));
    const auto nl = out.find('\n');
    if (nl == std::string::npos) return;
    dir_ = out.substr(0, nl);
    conninfo_ = out.substr(nl + 1);
  }
  ~OwnPgBouncer() {
    if (!dir_.empty()) pgbouncer_script("stop " + dir_);
  }
  OwnPgBouncer(const OwnPgBouncer&) = delete;
  OwnPgBouncer& operator=(const OwnPgBouncer&) = delete;

  bool started() const { return !conninfo_.empty(); }
  const std::string& conninfo() const { return conninfo_; }

 private:
  std::string dir_, conninfo_;
};

}  // namespace kestrilo::testing
