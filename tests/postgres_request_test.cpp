// A request on PostgreSQL is one transaction: new sessions of one owner
// made at the same moment on two connections give the outcome of one after
// the other, and a request broken between two of its statements is there
// whole or not at all. They run when KESTRILO_POSTGRES names a server
// (scripts/test starts one). Built only with PostgreSQL support.
#if defined(KESTRILO_POSTGRES_SUPPORT)

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/postgres/postgres.h"
#include "tests/support/set_state_support.h"

namespace kestrilo::testing::set {
namespace {

class PostgresRequest : public SetStateTest {
 protected:
  void SetUp() override {
    if (!dir_.on_postgres()) GTEST_SKIP() << "KESTRILO_POSTGRES names no server";
  }
  // The sessions of `owner` in the table: how many LINK records, and
  // whether every one of them has both its block records.
  struct Owned {
    int links = 0;
    int records = 0;
    bool whole = true;
  };
  Owned owned(const std::string& owner) const {
    const StateFileContents c = stored();
    Owned o;
    const std::string padded = owner + std::string(20 - owner.size(), ' ');
    for (const auto& [key, r] : c.records) {
      if (text_of(r, rec::kOwner) != padded) continue;
      ++o.records;
      if (text_of(r, rec::kKind) != "LINK  ") continue;
      ++o.links;
      const std::string session = key.substr(0, 36);
      o.whole = o.whole && c.find(session, "KAZSTD") != nullptr && c.find(session, "KAZST2") != nullptr;
    }
    return o;
  }
};

// Two host threads, each with a connection of its own, send one new
// session each for the same owner, released together.
struct RuleKind {
  const char* name;
  LinkArea link;
  // The outcome of one after the other: the return codes (the first's,
  // the second's) and the sessions left, each whole.
  std::int32_t first_rc, second_rc;
  int sessions_left;
};

TEST_F(PostgresRequest, NewSessionsOfOneOwnerAtTheSameMomentGiveTheOutcomeOfOneAfterTheOther) {
  const RuleKind kinds[] = {
      {"limit 1", LinkArea().cls('A').limit("000000001").idle_minutes("000060"), 0, 1, 1},
      {"exclusive", LinkArea().cls('O').limit("000000000"), 0, 0, 1},
      {"exclusive, reject", LinkArea().cls('O').limit("000000000").reject_new('Y'), 0, 3, 1},
  };
  constexpr int kTrials = 20;
  unsigned next_session = 1000;
  for (const RuleKind& kind : kinds)
    for (int trial = 0; trial < kTrials; ++trial) {
      const std::string owner = "RACE-" + std::to_string(&kind - kinds) + "-" + std::to_string(trial);
      Param a = request(session_id(next_session++), LinkArea(kind.link).owner(owner).new_session());
      Param b = request(session_id(next_session++), LinkArea(kind.link).owner(owner).new_session());
      std::barrier together(2);
      auto send = [&together](Param& p) {
        together.arrive_and_wait();
        p.call();
      };
      std::thread ta(send, std::ref(a)), tb(send, std::ref(b));
      ta.join();
      tb.join();
      std::vector<std::int32_t> rcs{a.rc(), b.rc()};
      std::sort(rcs.begin(), rcs.end());
      const std::vector<std::int32_t> serial = [&] {
        std::vector<std::int32_t> v{kind.first_rc, kind.second_rc};
        std::sort(v.begin(), v.end());
        return v;
      }();
      const Owned o = owned(owner);
      EXPECT_EQ(rcs, serial) << kind.name << ", trial " << trial;
      EXPECT_EQ(o.links, kind.sessions_left) << kind.name << ", trial " << trial;
      EXPECT_EQ(o.records, 3 * kind.sessions_left) << kind.name << ", trial " << trial;
      EXPECT_TRUE(o.whole) << kind.name << ", trial " << trial;
      if (HasFailure()) return;
    }
}

// The exchange hook ends the backend of the request's connection from a
// second connection just before the chosen exchange goes out.
std::atomic<int> g_exchanges{0};
std::atomic<int> g_break_at{0};
std::atomic<int> g_broken{0};
postgres::Settings* g_killer = nullptr;

void break_before_chosen_exchange(int backend_pid) {
  if (++g_exchanges != g_break_at) return;
  std::string error;
  if (postgres::run_sql(*g_killer, "SELECT pg_terminate_backend(" + std::to_string(backend_pid) + ", 5000)", &error))
    ++g_broken;
}

class HookScope {
 public:
  explicit HookScope(postgres::hooks::ExchangeHook h) : previous_(postgres::hooks::set_exchange_hook(h)) {}
  ~HookScope() { postgres::hooks::set_exchange_hook(previous_); }

 private:
  postgres::hooks::ExchangeHook previous_;
};

TEST_F(PostgresRequest, ARequestBrokenBetweenAnyTwoOfItsStatementsIsThereWholeOrNotAtAll) {
  postgres::Settings killer = *postgres::hooks::settings();
  g_killer = &killer;
  HookScope hook(break_before_chosen_exchange);
  // Each session: a new-session request, then a request that rewrites its
  // three records with other blocks. Every exchange of each in turn is
  // broken once; a clean run first tells how many there are.
  CallerBlock other_kazstd{kBlock, 'q'}, other_kazst2{kBlock, 'Q'};
  auto rewrite = [&](unsigned n) {
    Param p = request(session_id(n), LinkArea().owner("BROKEN").limit("000009999"));
    LinkArea link = LinkArea().owner("BROKEN").limit("000009999");
    link.kazstd(other_kazstd.address(), kBlock).kazst2(other_kazst2.address());
    std::memcpy(p.data() + param::kDataArea.offset, link.bytes().data(), kBlock);
    return p;
  };
  auto count_exchanges = [&](Param p) {
    g_break_at = -1;
    g_exchanges = 0;
    call(p);
    EXPECT_EQ(p.rc(), 0);
    return g_exchanges.load();
  };
  count_exchanges(request(session_id(1), LinkArea().owner("BROKEN").limit("000009999").new_session()));  // connects
  const int creating = count_exchanges(request(session_id(2), LinkArea().owner("BROKEN").limit("000009999").new_session()));
  const int rewriting = count_exchanges(rewrite(2));
  // A new session: its reads, the look at the owner's sessions, the
  // commit; a rewrite: its read, then its changes with the commit.
  ASSERT_GE(creating, 4);
  ASSERT_GE(rewriting, 2);

  auto blocks_of = [&](unsigned n) {
    const StateFileContents c = stored();
    const StoredRecord* d = c.find(session_id(n), "KAZSTD");
    const StoredRecord* d2 = c.find(session_id(n), "KAZST2");
    const StoredRecord* l = c.find(session_id(n), "LINK  ");
    std::string shape = std::string(l ? "L" : "-") + (d ? "D" : "-") + (d2 ? "2" : "-");
    if (d != nullptr) shape += data_of(*d) == kazstd_.first(kBlock) ? "a" : data_of(*d) == other_kazstd.first(kBlock) ? "b" : "?";
    if (d2 != nullptr) shape += data_of(*d2) == kazst2_.first(kBlock) ? "a" : data_of(*d2) == other_kazst2.first(kBlock) ? "b" : "?";
    return shape;
  };
  unsigned n = 100;
  for (int at = 1; at <= creating; ++at, ++n) {
    g_break_at = at;
    g_exchanges = 0;
    g_broken = 0;
    Param p = request(session_id(n), LinkArea().owner("BROKEN").limit("000009999").new_session());
    call(p);
    EXPECT_EQ(g_broken.load(), 1) << "exchange " << at;
    const std::string shape = blocks_of(n);
    // All three records with the request's blocks, or none.
    EXPECT_TRUE(shape == "LD2aa" || shape == "---") << "new session broken before exchange " << at << ": " << shape;
    // An answer of success is a session stored; the close's own status
    // (the commit, the last exchange) is not looked at by the request.
    if (at != creating && p.rc() == 0) {
      EXPECT_EQ(shape, "LD2aa") << "exchange " << at;
    }
    if (p.rc() != 0) {
      EXPECT_EQ(shape, "---") << "exchange " << at;
    }
  }
  for (int at = 1; at <= rewriting; ++at, ++n) {
    g_break_at = -1;
    Param make = request(session_id(n), LinkArea().owner("BROKEN").limit("000009999").new_session());
    call(make);
    ASSERT_EQ(make.rc(), 0);
    g_break_at = at;
    g_exchanges = 0;
    g_broken = 0;
    Param p = rewrite(n);
    call(p);
    EXPECT_EQ(g_broken.load(), 1) << "exchange " << at;
    const std::string shape = blocks_of(n);
    // The blocks of one request or of the other, never one of each.
    EXPECT_TRUE(shape == "LD2aa" || shape == "LD2bb") << "rewrite broken before exchange " << at << ": " << shape;
    if (at != rewriting && p.rc() == 0) {
      EXPECT_EQ(shape, "LD2bb") << "exchange " << at;
    }
    if (p.rc() != 0) {
      EXPECT_EQ(shape, "LD2aa") << "exchange " << at;
    }
  }
  // A rewrite answered from the process's cache (the trace off) has one
  // exchange, its close: broken there, it changed nothing and says so.
  host_.run([] { thread_storage().trace.trace_switch = 0; });
  g_break_at = -1;
  Param make = request(session_id(n), LinkArea().owner("BROKEN").limit("000009999").new_session());
  call(make);
  ASSERT_EQ(make.rc(), 0);
  g_break_at = 1;
  g_exchanges = 0;
  g_broken = 0;
  Param p = rewrite(n);
  call(p);
  EXPECT_EQ(g_broken.load(), 1);
  EXPECT_EQ(g_exchanges.load(), 1);  // no read went out before the close
  EXPECT_NE(p.rc(), 0);
  EXPECT_EQ(blocks_of(n), "LD2aa");
}

// The round trips of a session's road, request by request (connected and
// with the table's attributes checked before, as in a running host), and
// the bytes that a refresh sends: its rewrites change only the update
// stamps, so no record goes out whole.
// Once the state operations fail a request whose close fails, the changes
// whose outcome the open predicts go out with the next exchange.
class DeferredChanges {
 public:
  DeferredChanges() : previous_(postgres::hooks::set_deferred_changes(true)) {}
  ~DeferredChanges() { postgres::hooks::set_deferred_changes(previous_); }

 private:
  bool previous_;
};

TEST_F(PostgresRequest, ASessionsRoadTakesFewRoundTripsAndARefreshSendsNoWholeRecord) {
  const DeferredChanges deferred;
  host_.run([] { thread_storage().trace.trace_switch = 0; });  // as in production: a traced request reads the table
  struct Cost {
    std::string name;
    std::uint64_t trips, bytes, received;
  };
  std::vector<Cost> costs;
  auto road = [&](unsigned n) {
    costs.clear();
    auto step = [&](const char* name, Param p) {
      const std::uint64_t trips = postgres::round_trips(), bytes = postgres::parameter_bytes_sent(),
                          received = postgres::record_bytes_received();
      call(p);
      costs.push_back({name, postgres::round_trips() - trips, postgres::parameter_bytes_sent() - bytes,
                       postgres::record_bytes_received() - received});
      EXPECT_EQ(p.rc(), 0) << name << " " << p.status_text();
    };
    step("setvortandata new", request(session_id(n), LinkArea().owner("ROAD").limit("000009999").new_session()));
    step("getkazstd", Param("getkazstd", session_id(n)));
    step("setvortandata", request(session_id(n), LinkArea().owner("ROAD").limit("000009999")));
    clock_.set({{2024, 3, 15, 10, 21, 0, 0}});
    const StateFileContents before = stored();
    step("setvortandataLast", Param("setvortandataLast", session_id(n)));
    // Every record whole, with the new update stamps and nothing else changed.
    const StateFileContents after = stored();
    for (const char* kind : {"LINK  ", "KAZSTD", "KAZST2"}) {
      const StoredRecord* was = before.find(session_id(n), kind);
      const StoredRecord* is = after.find(session_id(n), kind);
      ASSERT_TRUE(was != nullptr && is != nullptr) << kind;
      ASSERT_EQ(is->size(), kStateRecordBytes) << kind;
      EXPECT_EQ(text_of(*is, rec::kUpdatedTime), "10210000") << kind;
      StoredRecord expected = *was;
      bytes::put_text(expected.data(), rec::kUpdatedDate, "20240315");
      bytes::put_text(expected.data(), rec::kUpdatedTime, "10210000");
      EXPECT_TRUE(*is == expected) << kind;
    }
    step("getlinkdata", Param("getlinkdata", session_id(n)));
    step("cancelsession", Param("cancelsession", session_id(n)));
    clock_.set({{2024, 3, 15, 10, 20, 30, 40}});
  };
  road(1);  // connects and checks the table
  road(2);
  std::uint64_t total = 0;
  std::string shown;
  for (const Cost& c : costs) {
    total += c.trips;
    shown += c.name + ": " + std::to_string(c.trips) + " (" + std::to_string(c.bytes) + " bytes out, " +
             std::to_string(c.received) + " in); ";
  }
  RecordProperty("round_trips", shown + "road: " + std::to_string(total));
  std::printf("round trips %sroad: %llu\n", shown.c_str(), static_cast<unsigned long long>(total));
  // A new session: its walk by age, its reads of the session and of the
  // owner's sessions together, its changes with the COMMIT. Every later
  // request: its session from the process's cache, checked in the one
  // exchange that carries its changes.
  EXPECT_LE(total, 8u) << shown;
  const std::uint64_t most[] = {3, 1, 1, 1, 1, 1};
  ASSERT_EQ(costs.size(), std::size(most));
  for (std::size_t i = 0; i < costs.size(); ++i) EXPECT_LE(costs[i].trips, most[i]) << shown;
  // The process holds every record of the road's session as it wrote it.
  for (std::size_t i = 1; i < costs.size(); ++i) EXPECT_EQ(costs[i].received, 0u) << shown;
  EXPECT_LT(costs[3].bytes, 25000u) << shown;
}

// A new session's request reads the owner's sessions ahead on the key
// that starts with class and owner; of the rows past the owner (the next
// owner's sessions) only the first comes with its record.
TEST_F(PostgresRequest, ANewSessionReceivesNoRecordOfTheNextOwnersSessions) {
  const DeferredChanges deferred;
  Param next = request(session_id(8), LinkArea().owner("ROAE").new_session());
  call(next);
  ASSERT_EQ(next.rc(), 0) << next.status_text();
  const std::uint64_t before = postgres::record_bytes_received();
  Param made = request(session_id(9), LinkArea().owner("ROAD").new_session());
  call(made);
  ASSERT_EQ(made.rc(), 0) << made.status_text();
  // One record: the first row past the owner's, which the scan of the
  // owner's sessions reads to find that they end there.
  EXPECT_EQ(postgres::record_bytes_received() - before, kStateRecordBytes);
  Param read = Param("getlinkdata", session_id(8));
  call(read);
  EXPECT_EQ(read.rc(), 0) << read.status_text();
}

// The process keeps the records it saw or wrote with their row versions:
// a request that looks at a session again receives none of its records,
// until another client changes a row; that row then comes whole, as the
// other client left it.
TEST_F(PostgresRequest, ARecordIsReceivedAgainOnlyAfterAnotherClientChangedItsRow) {
  Param made = request(session_id(7), LinkArea().owner("AGAIN").new_session());
  call(made);
  ASSERT_EQ(made.rc(), 0) << made.status_text();
  std::uint64_t received = 0;
  auto first_block_head = [&] {
    Param p("getkazstd", session_id(7));
    const std::uint64_t before = postgres::record_bytes_received();
    call(p);
    received = postgres::record_bytes_received() - before;
    EXPECT_EQ(p.rc(), 0) << p.status_text();
    const auto* block = static_cast<const std::uint8_t*>(os::address_pointer(p.number(param::kFirstBlockAddress)));
    std::vector<std::uint8_t> head(block, block + 4);
    os::global_free(p.number(param::kFirstBlockHandle));
    os::global_free(p.number(param::kSecondBlockHandle));
    return head;
  };
  EXPECT_EQ(first_block_head(), kazstd_.first(4));
  EXPECT_EQ(received, 0u);  // rows this process wrote
  const std::string row = "substr(key0, 1, 42) = convert_to('" + session_id(7) + "KAZSTD', 'UTF8')";
  std::string error;
  ASSERT_TRUE(postgres::run_sql(*postgres::hooks::settings(),
                                "UPDATE kestrilo_state SET record = overlay(record placing 'XXXX'::bytea from 98) WHERE " + row,
                                &error))
      << error;
  EXPECT_EQ(first_block_head(), std::vector<std::uint8_t>(4, 'X'));
  EXPECT_EQ(received, kStateRecordBytes);  // that row alone
}

// A request that follows another client's change of its session is
// answered from the process's cache at first, finds the change at its
// close, changes nothing and runs again: the caller gets exactly what a
// request read from the table gives (parameter record, stored records,
// blocks, trace lines), and nothing twice.
TEST_F(PostgresRequest, ARequestAfterAnotherClientsChangeOfItsSessionRunsAgainAndAnswersAsFromTheTable) {
  const DeferredChanges deferred;
  const std::string sid = session_id(9);
  const std::string session_rows = "substr(key0, 1, 36) = convert_to('" + sid + "', 'UTF8')";
  auto of_kind = [&](const char* kind) {
    return session_rows + " AND substr(key0, 37, 6) = convert_to('" + kind + "', 'UTF8')";
  };
  auto overlay = [&](const char* kind, std::size_t at, const char* text) {
    return "UPDATE kestrilo_state SET record = overlay(record placing convert_to('" + std::string(text) +
           "', 'UTF8') from " + std::to_string(at + 1) + ") WHERE " + of_kind(kind);
  };
  const std::size_t link_byte = rec::kData.offset + 10000;  // a byte of the link data that no rule reads
  struct Case {
    const char* op;
    std::string meanwhile;
    bool marked = false;  // the session's link data carries the trace marker: getkazstd switches the trace on
  };
  const Case cases[] = {
      {"getkazstd", overlay("LINK  ", link_byte, "M")},
      {"getkazstd", overlay("KAZSTD", rec::kData.offset, "XXXX")},
      {"getkazstd", "DELETE FROM kestrilo_state WHERE " + of_kind("KAZST2")},
      {"getkazstd", overlay("LINK  ", rec::kData.offset + link::kTraceMarker.offset, "brixol")},
      {"getkazstd", overlay("KAZSTD", rec::kData.offset, "XXXX"), true},
      {"setvortandata", overlay("LINK  ", link_byte, "M")},
      {"setvortandata", "DELETE FROM kestrilo_state WHERE " + of_kind("KAZSTD")},
      {"setvortandataLast", overlay("KAZST2", rec::kData.offset, "XXXX")},
      {"setvortandataLast", "DELETE FROM kestrilo_state WHERE " + of_kind("KAZST2")},
      {"getlinkdata", overlay("LINK  ", link_byte, "M")},
      {"cancelsession", overlay("KAZSTD", rec::kData.offset, "XXXX")},
      {"cancelsession", "DELETE FROM kestrilo_state WHERE " + of_kind("LINK  ")},
  };
  struct Answers {
    std::vector<std::uint8_t> param;
    std::vector<std::uint8_t> first_block, second_block;
    std::map<std::string, StoredRecord> stored;
    std::vector<std::string> trace;
    std::uint64_t trips = 0;
  };
  // Block addresses and handles differ from run to run: left out.
  auto unplaced = [](std::uint8_t* link_data) {
    for (bytes::Field f : {link::kKazstdAddress, link::kKazst2Address}) std::memset(link_data + f.offset, 0, f.length);
  };
  auto block = [](std::uint32_t address) {
    if (address == 0) return std::vector<std::uint8_t>{};
    const auto* b = static_cast<const std::uint8_t*>(os::address_pointer(address));
    return std::vector<std::uint8_t>(b, b + kBlock);
  };
  const postgres::Settings settings = *postgres::hooks::settings();
  auto run = [&](const Case& c, bool cache) {
    const bool cache_before = postgres::hooks::set_cache_answers(cache);
    std::string error;
    postgres::run_sql(settings, "DELETE FROM kestrilo_state WHERE " + session_rows);  // none before the first request
    LinkArea link = LinkArea().owner("RUNS").limit("000009999");
    if (c.marked) link.text(link::kTraceMarker, "brixol");
    Param made = request(sid, LinkArea(link).new_session());
    call(made);
    EXPECT_EQ(made.rc(), 0) << made.status_text();
    Param blocks("getkazstd", sid);
    call(blocks);
    EXPECT_EQ(blocks.rc(), 0) << blocks.status_text();
    EXPECT_TRUE(postgres::run_sql(settings, c.meanwhile, &error)) << error;
    Param p = std::string(c.op) == "setvortandata" ? request(sid, link) : Param(c.op, sid);
    host_.run([] { thread_storage().trace.trace_switch = 0; });
    trace_.clear();
    const std::uint64_t trips = postgres::round_trips();
    call(p);
    Answers a;
    a.trips = postgres::round_trips() - trips;
    a.trace = trace_.raw();
    a.first_block = block(p.number(param::kFirstBlockAddress));
    a.second_block = block(p.number(param::kSecondBlockAddress));
    for (bytes::Field f : {param::kFirstBlockAddress, param::kFirstBlockHandle, param::kSecondBlockAddress,
                           param::kSecondBlockHandle})
      std::memset(p.data() + f.offset, 0, f.length);
    unplaced(p.data() + param::kLinkData.offset);
    a.param.assign(p.data(), p.data() + param::kSize);
    a.stored = stored().records;
    for (auto& [key, r] : a.stored)
      if (key.compare(36, 6, "LINK  ") == 0) unplaced(r.data() + rec::kData.offset);
    postgres::hooks::set_cache_answers(cache_before);
    return a;
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.op) + " after: " + c.meanwhile;
    const Answers again = run(c, true);
    const Answers table = run(c, false);
    EXPECT_GT(again.trips, table.trips) << name;  // the first run's close, then the run from the table
    EXPECT_EQ(first_difference(again.param, table.param), -1) << name;
    EXPECT_TRUE(again.first_block == table.first_block && again.second_block == table.second_block) << name;
    EXPECT_TRUE(again.stored == table.stored) << name;
    EXPECT_EQ(again.trace, table.trace) << name;
  }
  for (const Case* c : {&cases[3], &cases[4]}) {
    const Answers switched = run(*c, true);
    EXPECT_EQ(std::count_if(switched.trace.begin(), switched.trace.end(),
                            [](const std::string& l) { return l.find("logging enabled") != std::string::npos; }),
              1);  // the marker switched the trace on, once
  }
}

// The blocks that a first run of getkazstd allocated were never handed to
// the caller: the run again releases them, and only them.
std::vector<std::uint32_t> g_allocated, g_released;

std::uint32_t allocate_noted(std::uint32_t flags, std::uint32_t size) {
  const std::uint32_t h = os::global_alloc(flags, size);
  g_allocated.push_back(h);
  return h;
}

bool release_noted(std::uint32_t handle) {
  g_released.push_back(handle);
  return os::global_free(handle);
}

TEST_F(PostgresRequest, AGetkazstdThatRunsAgainReleasesTheBlocksOfItsFirstRunOnly) {
  const DeferredChanges deferred;
  host_.run([] { thread_storage().trace.trace_switch = 0; });
  const std::string sid = session_id(11);
  Param made = request(sid, LinkArea().owner("FREES").limit("000009999").new_session());
  call(made);
  ASSERT_EQ(made.rc(), 0) << made.status_text();
  std::string error;
  ASSERT_TRUE(postgres::run_sql(*postgres::hooks::settings(),
                                "UPDATE kestrilo_state SET record = overlay(record placing 'XXXX'::bytea from 98)"
                                " WHERE substr(key0, 1, 42) = convert_to('" + sid + "KAZSTD', 'UTF8')",
                                &error))
      << error;
  g_allocated.clear();
  g_released.clear();
  const runtime::hooks::AllocFn alloc_before = runtime::hooks::set_global_alloc(allocate_noted);
  const runtime::hooks::FreeFn free_before = runtime::hooks::set_global_free(release_noted);
  Param p("getkazstd", sid);
  call(p);
  runtime::hooks::set_global_alloc(alloc_before);
  runtime::hooks::set_global_free(free_before);
  ASSERT_EQ(p.rc(), 0) << p.status_text();
  ASSERT_EQ(g_allocated.size(), 4u);  // two blocks a run
  EXPECT_EQ(g_released, std::vector<std::uint32_t>(g_allocated.begin(), g_allocated.begin() + 2));
  EXPECT_EQ(p.number(param::kFirstBlockHandle), g_allocated[2]);
  EXPECT_EQ(p.number(param::kSecondBlockHandle), g_allocated[3]);
  const auto* block = static_cast<const std::uint8_t*>(os::address_pointer(p.number(param::kFirstBlockAddress)));
  EXPECT_EQ(std::vector<std::uint8_t>(block, block + 4), std::vector<std::uint8_t>(4, 'X'));  // the table's, not the cache's
  for (std::uint32_t h : {g_allocated[2], g_allocated[3]}) os::global_free(h);
}

}  // namespace
}  // namespace kestrilo::testing::set

#endif  // KESTRILO_POSTGRES_SUPPORT
