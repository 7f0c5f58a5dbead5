// Test support for the operator's tool: a state directory that the library
// itself writes (sessions stored through KESTRILO32's setvortandata on a
// host thread of their own), the tool run in this process with its output
// captured, and the pair's bytes read and changed for damage.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/indexed/file/indexed_file.h"
#include "platform/postgres/postgres.h"
#include "tests/support/host_thread.h"
#include "tests/support/param_builder.h"
#include "tests/support/set_state_support.h"
#include "tests/support/state_dir.h"
#include "tests/support/state_file_reader.h"
#include "tools/kestrilo/tool.h"

namespace kestrilo::testing::tool_test {

using set::CallerBlock;
using set::LinkArea;
using Json = nlohmann::json;
namespace rec = state::rec;

inline std::string session_id(unsigned n) { return testing::session_id(n, 'E'); }

struct ToolRun {
  int code = -1;
  std::string out, err;
  // The output parsed as JSON (once; the reference lives as long as the run).
  const Json& json() const {
    if (!parsed) parsed = Json::parse(out);
    return *parsed;
  }
  mutable std::optional<Json> parsed;
};

// The tool's whole command line, run in this process.
inline ToolRun run_tool(std::vector<std::string> args) {
  std::ostringstream out, err;
  tool::Context c(out, err);
  args.insert(args.begin(), "kestrilo");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  ToolRun r;
  r.code = tool::run(static_cast<int>(argv.size()), argv.data(), c);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// One session as the test stores it.
struct SessionSpec {
  std::string id;
  char cls = 'A';
  std::string owner = "OWNER-1";
  char b_indicator = ' ';
  char g_indicator = ' ';
  std::string trace_marker;
  std::uint8_t fill = 'k';
};

// Stores the session through setvortandata on a host thread of its own
// (fresh working storage, so KAZWRK.INI of the current directory is read);
// returns the call's return code.
inline std::int32_t store_session(const SessionSpec& s) {
  std::int32_t rc = -1;
  HostThread host;
  host.run([&] {
    CallerBlock first(25000, s.fill), second(25000, static_cast<std::uint8_t>(s.fill + 1));
    LinkArea link;
    link.new_session().cls(s.cls).owner(s.owner).kazstd(first.address(), 25000).kazst2(second.address());
    link.put(kestrilo::link::kBIndicator, s.b_indicator).put(kestrilo::link::kGIndicator, s.g_indicator);
    if (!s.trace_marker.empty()) link.text(kestrilo::link::kTraceMarker, s.trace_marker);
    Param p("setvortandata", s.id);
    std::memcpy(p.data() + param::kDataArea.offset, link.bytes().data(), link.bytes().size());
    p.call();
    rc = p.rc();
  });
  return rc;
}

// A request of any function code on a host thread of its own.
inline std::int32_t call_library(const std::string& function, const std::string& session) {
  std::int32_t rc = -1;
  HostThread host;
  host.run([&] {
    Param p(function, session);
    p.call();
    rc = p.rc();
  });
  return rc;
}

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void put_bytes(const std::filesystem::path& p, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every record of the pair by prime key, read through the engine; of the
// table, through the file handler, when the state file is in PostgreSQL.
inline std::map<std::string, std::vector<std::uint8_t>> all_records(const std::string& data_path) {
  if (postgres::chosen()) return read_state_file(data_path).records;
  std::map<std::string, std::vector<std::uint8_t>> out;
  std::unique_ptr<indexed::IndexedFile> f;
  if (!tool::open_pair(data_path, indexed::OpenMode::kInput, f).ok()) return out;
  std::vector<std::uint8_t> r(rec::kLength, 0);
  if (!f->start(0, indexed::StartMode::kNotLess, r, 0).ok()) return out;
  while (f->read_next(r).ok()) out.emplace(std::string(reinterpret_cast<const char*>(r.data()), 65), r);
  return out;
}

// For the tests of the pair's own files (bytes, sizes, copies): they skip
// themselves when the state file is the PostgreSQL table.
#define SKIP_ON_THE_TABLE()                                                     \
  do {                                                                          \
    if (dir_.on_postgres()) GTEST_SKIP() << "works on the file pair's files"; \
  } while (0)

// A state directory with the sessions stored by the library, its opens ended.
class ToolTest : public ::testing::Test {
 protected:
  void store(const std::vector<SessionSpec>& sessions) {
    for (const SessionSpec& s : sessions) ASSERT_EQ(store_session(s), 0) << s.id;
    indexed::close_pooled_opens();
  }
  std::vector<SessionSpec> sessions(unsigned n, unsigned first = 1) {
    std::vector<SessionSpec> out;
    for (unsigned i = first; i < first + n; ++i) {
      SessionSpec s;
      s.id = session_id(i);
      s.owner = "OWNER-" + std::to_string(i % 3);
      s.cls = i % 2 == 0 ? 'A' : 'B';
      s.fill = static_cast<std::uint8_t>('a' + i);
      out.push_back(s);
    }
    return out;
  }
  std::string data_file() const { return dir_.data_file().string(); }
  // Deletes one record of a session through the file handler (the pair or the table).
  void erase_record(const std::string& session36, const std::string& kind) {
    const auto records = all_records(data_file());
    StatePairFcd file(dir_.data_file());
    ASSERT_TRUE(file.call(platform::op::kOpenInputOutput));
    bool erased = false;
    for (const auto& [key, r] : records)
      if (key.substr(0, 36) == session36 && key.substr(36, 6) == kind) {
        file.area() = r;
        erased = file.call(platform::op::kDelete);
      }
    file.call(platform::op::kClose);
    indexed::close_pooled_opens();
    ASSERT_TRUE(erased) << session36 << " " << kind;
  }

  StateDir dir_;
  set::TestClock clock_;
};

}  // namespace kestrilo::testing::tool_test
