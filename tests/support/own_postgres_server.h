// Servers of a test's own, made, stopped and removed by
// tests/support/postgres_server.sh: for the tests that stop, crash or
// promote a server and so must not disturb the one the other tests share.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace kestrilo::testing {

// Runs postgres_server.sh with `words` and gives what it printed, or ""
// when it failed.
inline std::string postgres_server(const std::string& words) {
  const std::string script = (std::filesystem::path(__FILE__).parent_path() / "postgres_server.sh").string();
  std::string out;
  if (FILE* f = popen(("bash " + script + " " + words).c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, f) != nullptr) out += buf;
    if (pclose(f) != 0) out.clear();
  }
  return out;
}

// A server just started: its directory and its connection string, both
// empty when it did not start.
struct StartedServer {
  std::string dir;
  std::string conninfo;
};

inline StartedServer start_postgres_server() {
  const std::string out = postgres_server("start");
  const auto nl = out.find('\n');
  if (nl == std::string::npos) return {};
  return {out.substr(0, nl), out.substr(nl + 1, out.find('\n', nl + 1) - nl - 1)};
}

}  // namespace kestrilo::testing
