// check, stats, backup, rebuild, purge and cancel: the commands that work on
// the pair as a whole.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <optional>
#include <set>
#include <thread>

#include "entry/entry_point.h"
#include "entry/work_config.h"
#include "platform/fcd/bytes.h"
#include "platform/indexed/maintenance/backup.h"
#include "platform/indexed/maintenance/compact.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/integrity/rebuild_plan.h"
#include "platform/postgres/postgres.h"
#include "platform/runtime/runtime.h"
#include "request/parameter_record.h"
#include "state/stale_purge.h"
#include "state/state_record.h"
#include "state/state_request.h"
#include "tools/kestrilo/output.h"

namespace kestrilo::tool {

namespace rec = state::rec;
namespace fs = std::filesystem;
using platform::FileStatus;

namespace {

// The error_code form does not throw: a file that is missing or cannot be examined gives 0, the
// same as an empty one.
std::uint64_t file_size_or_zero(const std::string& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

// Shows 32 characters of the session id, a space and the record's kind, with unprintable bytes of
// the id made printable first.
std::string key_text(const Head& h) {
  return printable(h.data(), rec::kSessionId.length).substr(0, 32) + " " + std::string(bytes::text(h.data(), rec::kKind));
}

bool is_digits(const Head& h, bytes::Field f) { return bytes::all_digits(h.data(), f); }

// What the state store relies on, record by record: a known kind, stamps
// that are dates and times, one header for all records of a session.
void check_records(const std::vector<Head>& heads, std::vector<std::string>& problems) {
  // The heads must be in key order, which puts a session's records side by side. The comparison
  // with the record before relies on it.
  for (std::size_t i = 0; i < heads.size(); ++i) {
    const Head& h = heads[i];
    const std::string where = "record " + key_text(h);
    if (!bytes::text_equals(h.data(), rec::kKind, rec::kKindLink) &&
        !bytes::text_equals(h.data(), rec::kKind, rec::kKindKazstd) &&
        !bytes::text_equals(h.data(), rec::kKind, rec::kKindKazst2))
      problems.push_back(where + ": kind is none of LINK, KAZSTD, KAZST2");
    // One message per record is enough: the loop stops at the first stamp that is not digits, even
    // if all four are bad.
    for (bytes::Field f : {rec::kCreatedDate, rec::kCreatedTime, rec::kUpdatedDate, rec::kUpdatedTime})
      if (!is_digits(h, f)) {
        problems.push_back(where + ": a date or time stamp is not digits");
        break;
      }
    // Comparing neighbours is enough to catch any difference within a session. Headers A, B, B
    // give one problem, at the second record; A, B, A give two, at the second and the third.
    if (i > 0 && std::memcmp(heads[i - 1].data(), h.data(), rec::kSessionId.length) == 0 &&
        std::memcmp(heads[i - 1].data() + rec::kHeader.offset, h.data() + rec::kHeader.offset, rec::kHeader.length) != 0)
      problems.push_back(where + ": its class, owner, owner type or digit differ from the session's other record");
  }
}

// The verifier's problems, each damaged record's named by its session and
// kind as the index holds its key as well as by its slot.
std::vector<std::string> problems_named(const indexed::VerifyReport& report) {
  // The records are matched to the problems by the problem's text. Once a name has been appended
  // the text no longer equals d.problem, so a second record with the same wording finds the next
  // copy and not the one already named.
  std::vector<std::string> out = report.problems;
  for (const auto& d : report.damaged_records) {
    const auto it = std::find(out.begin(), out.end(), d.problem);
    if (it == out.end()) continue;
    // The name can only be built from a complete key. A shorter one means that no index entry
    // leads to the slot.
    if (d.prime_key.size() >= rec::kKey.length)
      *it += " (" + damaged_record_name(Head(d.prime_key.begin(), d.prime_key.end())) + ")";
    else
      *it += " (no entry of the prime key reaches it)";
  }
  return out;
}

// The table's check: its attributes, every row's length and key columns
// against its record, then the records in key order as on the pair.
int check_table(Context& c) {
  const Location l = table_location();
  Table t;
  const Table::Opened opened = t.open();
  // Only a table that cannot be opened is exit code 2. A foreign one is reported as a problem with
  // exit code 1, and none of its rows are read.
  if (opened == Table::Opened::kCannotOpen) {
    c.err << "kestrilo: cannot open the state table kestrilo_state: " << t.error() << "\n";
    return kUsage;
  }
  std::vector<std::string> problems;
  std::vector<Head> heads;
  // Counts rows whose length keeps them out of heads; they are added back below so that the total
  // covers them too.
  std::size_t other_lengths = 0;
  if (opened == Table::Opened::kForeign) {
    problems.push_back(t.error());
  } else {
    // A false return means the check itself could not be carried out. What it finds wrong in the
    // rows goes into problems, so the verdict is taken from that list and not from the return
    // value.
    if (!t.check_rows(problems)) problems.push_back("the rows cannot be checked: " + t.error());
    // After a failure the heads read so far are kept: their count says where the reading stopped,
    // and check_records still examines them.
    if (!t.read_heads(heads, &other_lengths))
      problems.push_back("the records cannot be read in key order past record " + std::to_string(heads.size()) + ": " +
                         t.error());
    check_records(heads, problems);
  }
  const std::size_t records = heads.size() + other_lengths;
  const bool sound = problems.empty();
  if (c.json) {
    Json j;
    say_which(c, l, &j);
    j["sound"] = sound;
    j["problems"] = problems;
    j["records"] = records;
    emit(c, j);
  } else {
    say_which(c, l, nullptr);
    for (const std::string& p : problems) c.out << "problem: " << p << "\n";
    c.out << records << " records: "
          << (sound ? coloured(c, Colour::kGreen, "sound")
                    : coloured(c, Colour::kRed, "DAMAGED (" + std::to_string(problems.size()) + " problems)"))
          << "\n";
  }
  return sound ? kDone : kProblem;
}

}  // namespace

// Files that cannot be reached give exit code 2, while a pair that is there but does not open is a
// finding and gives 1. An opened pair goes through the engine's verifier first and then through
// check_records, and both add to one list of problems that decides the verdict.
int cmd_check(Context& c) {
  if (on_table()) return check_table(c);
  Location l = locate(c.dir);
  if (!l.found) {
    c.err << "kestrilo: " << l.error << "\n";
    return kUsage;
  }
  std::unique_ptr<indexed::IndexedFile> file;
  const FileStatus opened = open_pair(l.data_path, indexed::OpenMode::kInput, file);
  std::vector<std::string> problems;
  indexed::VerifyReport report;
  std::vector<Head> heads;
  // These statuses mean that nothing could be examined, so no verdict of sound or damaged is
  // given.
  if (opened == platform::st::kFileMissing || opened == platform::st::kNotPermitted || opened == platform::st::kIoError) {
    c.err << "kestrilo: " << open_failure_text(l.data_path, opened) << "\n";
    if (const std::string note = rights_note(l.data_path, l.index_path); !note.empty()) c.err << "kestrilo: " << note << "\n";
    return kUsage;
  }
  if (!opened.ok()) {
    // Only an index can be made anew: a damaged data file header is no matter for a rebuild.
    const std::string why(indexed::last_fault());
    // The advice to rebuild is added only when the index is at fault. The status alone does not
    // tell: it can also come with a reason that begins with "data file", and a rebuild has to read
    // that file.
    const bool index_at_fault = opened == platform::st::kCorruptIndex && !why.starts_with("data file");
    problems.push_back("the pair does not open: status " + status_text(opened) + ": " + why +
                       (index_at_fault ? " (kestrilo rebuild makes the index anew from the data file)" : ""));
  } else {
    report = file->verify();
    problems = problems_named(report);
    Progress bar(c, "reading records", report.live_records);
    // A damaged record is the verifier's problem already, named by its session.
    std::vector<Head> damaged;
    const FileStatus s = read_heads(*file, heads, [&](std::uint64_t n) { bar.update(n); }, &damaged);
    // The bar is wiped before the results are printed, so that they do not run on from its line.
    bar.done();
    if (!s.ok())
      problems.push_back("the records cannot be read in key order past record " + std::to_string(heads.size()) +
                         ": " + status_with_reason(s));
    check_records(heads, problems);
  }
  const bool sound = problems.empty();
  if (c.json) {
    Json j;
    say_which(c, l, &j);
    j["sound"] = sound;
    j["problems"] = problems;
    j["records"] = report.live_records;
    j["free_slots"] = report.free_slots;
    j["free_nodes"] = report.free_nodes;
    j["record_sums"] = report.record_sums;
    emit(c, j);
  } else {
    say_which(c, l, nullptr);
    for (const std::string& p : problems) c.out << "problem: " << p << "\n";
    if (!report.record_sums.empty()) c.out << "record sums: " << report.record_sums << "\n";
    c.out << counted(report.live_records, "record") << ", " << counted(report.free_slots, "free slot") << ", "
          << counted(report.free_nodes, "free node") << ": "
          << (sound ? coloured(c, Colour::kGreen, "sound")
                    : coloured(c, Colour::kRed, "DAMAGED (" + counted(problems.size(), "problem") + ")"))
          << "\n";
    // What mends it: a rebuild for the index and the slots, never for a
    // record's own bytes, which only go with their session.
    const bool index_damage = !opened.ok() || !report.structure_sound();
    // The advice follows the kind of damage: a pair that did not open or whose structure is
    // unsound is sent to rebuild, and damaged record bytes are sent to cancel. Both lines can
    // appear in one run.
    if (!sound && index_damage) c.out << "kestrilo rebuild mends the index (kestrilo rebuild --dry-run tells what it would change)\n";
    if (!report.damaged_records.empty())
      c.out << "a record whose own bytes are damaged is not mended by a rebuild: kestrilo cancel SESSION removes its "
               "session\n";
  }
  return sound ? kDone : kProblem;
}

// Combines the verifier's counts, the records read in key order and the file sizes. Damage does
// not stop the listing: the figures are still printed, and the exit code becomes 1 if either the
// verifier or the reading failed.
int cmd_stats(Context& c) {
  if (on_table()) return file_pair_only(c, "stats");
  Location l;
  std::unique_ptr<indexed::IndexedFile> file;
  FileStatus s;
  if (!open_located(c, l, file, s)) return kUsage;
  const indexed::VerifyReport report = file->verify();
  std::vector<Head> heads;
  // The status of the open is done with; from here s is that of the reading and counts towards the
  // verdict at the end.
  s = read_heads(*file, heads);
  char now_date[8], now_time[8];
  runtime::local_date_time(now_date, now_time);
  const std::vector<SessionSummary> sessions = summarise(heads, now_date, now_time);
  const auto incomplete = std::count_if(sessions.begin(), sessions.end(), [](const SessionSummary& x) { return !x.complete(); });
  const indexed::Geometry& g = file->geometry();
  const std::uint64_t dsize = file_size_or_zero(l.data_path), isize = file_size_or_zero(l.index_path);

  Json keys = Json::array();
  for (std::size_t k = 0; k < g.key_count(); ++k) {
    // The report may hold fewer trees than the file has keys, so a key without one is shown with 0
    // nodes and 0 levels.
    const std::uint64_t nodes = k < report.tree_nodes.size() ? report.tree_nodes[k] : 0;
    // Every node but the root has one entry in its parent.
    const std::uint64_t entries = report.live_records + (nodes > 0 ? nodes - 1 : 0);
    // For example, 100 records in a tree of 5 nodes make 100 + 4 = 104 entries; with room for 40
    // in each node that is 104 of 200, or 52 percent. A tree without nodes is given 0, which
    // avoids dividing by zero.
    const double fill = nodes == 0 ? 0.0 : 100.0 * static_cast<double>(entries) / static_cast<double>(nodes * g.keys[k].max_entries);
    keys.push_back({{"key", k},
                    {"length", g.keys[k].length},
                    {"levels", k < report.tree_levels.size() ? report.tree_levels[k] : 0},
                    {"nodes", nodes},
                    {"fill_percent", std::round(fill * 10) / 10}});
  }
  if (c.json) {
    Json j;
    say_which(c, l, &j);
    j["records"] = heads.size();
    j["sessions"] = sessions.size();
    j["incomplete_sessions"] = incomplete;
    j["free_slots"] = report.free_slots;
    j["free_nodes"] = report.free_nodes;
    j["data_file_bytes"] = dsize;
    j["index_file_bytes"] = isize;
    j["slot_bytes"] = g.slot_size;
    j["node_bytes"] = g.node_size;
    j["keys"] = keys;
    j["sound"] = report.ok() && s.ok();
    emit(c, j);
  } else {
    say_which(c, l, nullptr);
    // The slots are counted from the file size after its first 128 bytes: a file of 1128 bytes
    // with slots of 100 bytes has 10. The test for more than 128 keeps the unsigned subtraction
    // from wrapping round on a shorter or missing file.
    c.out << "records           " << heads.size() << "\n"
          << "sessions          " << sessions.size() << " (" << incomplete << " incomplete)\n"
          << "free slots        " << report.free_slots << " of " << (dsize > 128 ? (dsize - 128) / g.slot_size : 0)
          << " (" << report.free_slots * g.slot_size << " bytes)\n"
          << "free nodes        " << report.free_nodes << "\n"
          << "data file         " << dsize << " bytes\n"
          << "index file        " << isize << " bytes\n";
    for (const auto& k : keys)
      c.out << "key " << k["key"].get<std::size_t>() << " (" << std::setw(2) << k["length"].get<std::size_t>()
            << " bytes)  levels " << k["levels"].get<unsigned>() << "  nodes " << k["nodes"].get<std::uint64_t>()
            << "  fill " << k["fill_percent"].get<double>() << "%\n";
    if (!report.ok()) c.out << coloured(c, Colour::kRed, "the pair is damaged: run kestrilo check") << "\n";
  }
  return report.ok() && s.ok() ? kDone : kProblem;
}

// Copies the pair and then opens and verifies the copy itself, so the verdict is about what was
// written. Refusals and a failed copy return 2 and a copy that is not sound returns 1. Sessions
// caught half stored are listed but do not change the exit code.
int cmd_backup(Context& c, const std::string& dest, bool force) {
  if (on_table()) return file_pair_only(c, "backup");
  Location l = locate(c.dir);
  if (!l.found) {
    c.err << "kestrilo: " << l.error << "\n";
    return kUsage;
  }
  std::error_code ec;
  // The error code is not looked at, because the next test settles it: whatever went wrong, a
  // destination that is no directory is refused.
  fs::create_directories(dest, ec);
  if (!fs::is_directory(dest)) {
    c.err << "kestrilo: " << dest << " is not a directory\n";
    return kUsage;
  }
  const std::string dest_data = (fs::path(dest) / "KESTRILO.DAT").string();
  const std::string dest_index = indexed::index_path_for(dest_data);
  // Either file alone is enough to refuse, since an old index must not end up beside a new data
  // file unnoticed.
  if (!force && (fs::exists(dest_data) || fs::exists(dest_index))) {
    c.err << "kestrilo: " << dest << " already holds a state file pair (--force replaces it)\n";
    return kUsage;
  }
  // Tested even with --force, which would otherwise let the pair be copied over itself. The files
  // are compared and not their names, so a link or another spelling of the path is caught too. A
  // destination file that does not exist yet gives false.
  if (fs::equivalent(fs::path(dest_data), fs::path(l.data_path), ec)) {
    c.err << "kestrilo: the destination is the state file pair itself\n";
    return kUsage;
  }
  const indexed::PairCopy copy = indexed::copy_pair(l.data_path, state_file_spec(), dest_data);
  if (!copy.status.ok()) {
    c.err << "kestrilo: cannot copy " << l.data_path << ": "
          << (copy.status == platform::st::kFileMissing ? open_failure_text(l.data_path, copy.status)
                                                         : "status " + status_text(copy.status) + " (" +
                                                               status_meaning(status_text(copy.status)) + "): " + copy.reason)
          << "\n";
    return kUsage;
  }
  std::unique_ptr<indexed::IndexedFile> file;
  const FileStatus opened = open_pair(dest_data, indexed::OpenMode::kInput, file);
  indexed::VerifyReport report;
  // Each record is stored by a change of its own, so a session being stored
  // or cancelled while the copy was taken may be there in part.
  std::vector<std::string> partial;
  std::vector<std::string> problems;
  if (opened.ok()) {
    report = file->verify();
    // Taken from the copy's report, so a record that was already damaged in the source shows up
    // here as well.
    problems = problems_named(report);
    std::vector<Head> heads, damaged;
    if (read_heads(*file, heads, {}, &damaged).ok()) {
      char now_date[8], now_time[8];
      runtime::local_date_time(now_date, now_time);
      // A session with a damaged record is named among the problems.
      const auto has_damage = [&](const std::string& id) {
        // The comparison runs over the whole length of the session id field, so id must be the
        // full field and not the 32 characters that are shown.
        return std::any_of(damaged.begin(), damaged.end(),
                           [&](const Head& h) { return std::memcmp(h.data(), id.data(), rec::kSessionId.length) == 0; });
      };
      // The date and time are needed by summarise; of its result only the completeness and the id
      // are used here.
      for (const SessionSummary& x : summarise(heads, now_date, now_time))
        if (!x.complete() && !has_damage(x.id)) partial.push_back(x.id.substr(0, 32));
    }
  } else {
    // The failure goes into the report as well, because the verdict and the exit code below come
    // from report.ok().
    report.problems.push_back("the copy does not open: " + open_failure_text(dest_data, opened));
    problems = report.problems;
  }
  file.reset();
  // The copy's sums are its source's when those were current: a record
  // damaged in the source is damaged in the copy, never made sound by it.
  const std::string sums_text = copy.sums_copied ? "the source's, checked against every record of the copy"
                                                 : "the source's were not current: made afresh from the copy's records";
  if (c.json) {
    Json j;
    say_which(c, l, &j);
    j["backup"] = dest_data;
    j["attempts"] = copy.attempts;
    j["waited_for_changes"] = copy.under_lock;
    j["data_file_bytes"] = copy.data_bytes;
    j["index_file_bytes"] = copy.index_bytes;
    j["records"] = report.live_records;
    j["verified"] = report.ok();
    j["problems"] = problems;
    j["record_sums_copied"] = copy.sums_copied;
    j["incomplete_sessions"] = partial;
    emit(c, j);
  } else {
    say_which(c, l, nullptr);
    c.out << "copied " << copy.data_bytes << " + " << copy.index_bytes << " bytes to " << dest << " in " << copy.attempts
          << (copy.attempts == 1 ? " attempt" : " attempts") << (copy.under_lock ? " (the last one under the change lock)" : "")
          << "\n";
    for (const std::string& p : problems) c.out << "problem: " << p << "\n";
    c.out << "record sums: " << sums_text << "\n";
    c.out << "the copy holds " << report.live_records << " records: "
          << (report.ok() ? coloured(c, Colour::kGreen, "verified") : coloured(c, Colour::kRed, "DAMAGED")) << "\n";
    if (!partial.empty()) {
      c.out << partial.size() << (partial.size() == 1 ? " session" : " sessions")
            << " of the copy lack a record (being stored or cancelled while it was taken):";
      for (const std::string& id : partial) c.out << " " << id;
      c.out << "\n";
    }
  }
  return report.ok() ? kDone : kProblem;
}

// Plans the rebuild from the data file, gathers what is wrong with the index now and tells both. A
// dry run ends there. Otherwise the index is rebuilt and verified again, and the exit code is 0
// only if the rebuild succeeded and the pair is sound afterwards.
int cmd_rebuild(Context& c, bool dry_run) {
  if (on_table()) return file_pair_only(c, "rebuild");
  Location l = locate(c.dir);
  if (!l.found) {
    c.err << "kestrilo: " << l.error << "\n";
    return kUsage;
  }
  indexed::RebuildPlan plan;
  FileStatus s = indexed::plan_rebuild(l.data_path, state_file_spec(), plan);
  // Without the data file there is nothing to work from. A missing index is no error, as the plan
  // only notes it in index_missing.
  if (s == platform::st::kFileMissing) {
    c.err << "kestrilo: nothing to rebuild from: " << l.data_path << " does not exist\n";
    return kUsage;
  }
  if (!s.ok()) {
    c.err << "kestrilo: cannot read " << l.data_path << ": " << status_with_reason(s) << "\n";
    return kUsage;
  }
  // What the rebuild mends: every problem the verifier finds in the index.
  // An index that does not open at all (node 0 or the key descriptions
  // damaged) is made anew from the data file, as a missing one is.
  std::vector<std::string> problems;
  bool unopenable = false;
  if (plan.index_missing) {
    problems.push_back("the index " + l.index_path + " does not exist");
  } else {
    std::unique_ptr<indexed::IndexedFile> reader;
    const FileStatus opened = open_pair(l.data_path, indexed::OpenMode::kInput, reader);
    // Only this status leads to the index being emptied further down. Any other failure to open is
    // listed as a problem and the index is left as it is.
    unopenable = opened == platform::st::kCorruptIndex;
    if (opened.ok()) {
      // A record's own damaged bytes are no matter of the index: a rebuild keeps their verdict.
      const indexed::VerifyReport now = reader->verify();
      // A problem that belongs to a damaged record is recognised by its text and left out, since
      // listing it would promise a repair that the rebuild does not make.
      for (const std::string& p : now.problems)
        if (std::none_of(now.damaged_records.begin(), now.damaged_records.end(),
                         [&](const auto& d) { return d.problem == p; }))
          problems.push_back(p);
    } else {
      problems.push_back("the pair does not open: status " + status_text(opened) + ": " + std::string(indexed::last_fault()));
    }
  }
  // Used only for the closing line of the text report. It does not skip any work: a run without
  // --dry-run rebuilds a sound index too.
  const bool changes = !plan.unreached.empty() || !plan.repeated.empty() || !plan.relabelled.empty() ||
                       !plan.index_usable || !problems.empty();
  // Filled in two stages, before and after the rebuild, and emitted once, so that the output stays
  // a single JSON document.
  Json j;
  if (c.json) {
    say_which(c, l, &j);
    j["dry_run"] = dry_run;
    j["slots"] = plan.slots;
    j["records_indexed"] = plan.kept;
    j["records_reached_now"] = plan.reached_now;
    j["records_found_again"] = plan.unreached;
    j["records_dropped_repeating_a_key"] = plan.repeated;
    j["slots_marked_free"] = plan.relabelled;
    j["free_slots_after"] = plan.free_after;
    j["index_usable"] = plan.index_usable;
    j["index_missing"] = plan.index_missing;
    j["index_made_anew"] = plan.index_missing || unopenable;
    j["problems_now"] = problems;
  } else {
    say_which(c, l, nullptr);
    c.out << (dry_run ? "a rebuild would index " : "rebuilding: indexing ") << plan.kept << " records of " << plan.slots
          << " slots; the index reaches " << plan.reached_now << " of them now\n";
    for (const std::string& p : problems) c.out << "  mends: " << p << "\n";
    if (plan.index_missing) c.out << "  the index is made anew from the data file\n";
    if (unopenable)
      c.out << "  the index does not open: it is made anew from the data file, the damaged one kept as "
            << l.index_path << ".damaged\n";
    if (!plan.index_usable && !plan.index_missing)
      c.out << "  node 0 cannot be used: the slots are counted from the data file's size\n";
    // The plan gives slots by their offsets in the data file; the verifier's problems count them from 0.
    indexed::Geometry g;
    // If no geometry can be made, place() falls back to the bare offset, because the slot cannot
    // be worked out without the slot size.
    const bool shaped = indexed::make_geometry(state_file_spec(), g).ok();
    const auto place = [&](std::uint64_t offset) {
      return (shaped ? indexed::slot_place(offset, g.slot_size) + " (offset " : "offset ") + std::to_string(offset) +
             (shaped ? ")" : "");
    };
    for (std::uint64_t slot : plan.unreached) c.out << "  the record in " << place(slot) << " is reached again\n";
    for (std::uint64_t slot : plan.repeated)
      c.out << "  the record in " << place(slot) << " repeats a key of an earlier slot and is dropped\n";
    for (std::uint64_t slot : plan.relabelled) c.out << "  " << place(slot) << " is marked free\n";
    if (!changes) c.out << "  the index is sound: nothing would change in what it reaches\n";
  }
  // A dry run that ran is done, whatever it would change (as purge's).
  if (dry_run) {
    // Returns before the index is emptied and before the pair is opened for update.
    if (c.json) emit(c, j);
    return kDone;
  }
  std::string saved_as;
  // Each step from here runs only if the one before it succeeded, so s ends up as the status of
  // the first failure. An index that opens starts with success and goes straight to the open.
  s = unopenable ? indexed::empty_unusable_index(l.data_path, saved_as) : platform::st::kSuccess;
  // An open for update makes a missing or emptied index from the data file.
  std::unique_ptr<indexed::IndexedFile> file;
  if (s.ok()) s = open_pair(l.data_path, indexed::OpenMode::kUpdate, file);
  if (s.ok()) s = file->rebuild();
  // The reason is fetched before the file is closed and before other calls could replace it.
  const std::string why = s.ok() ? "" : std::string(indexed::last_fault());
  indexed::VerifyReport report;
  if (s.ok()) report = file->verify();
  file.reset();
  // What is left is no matter of the index: a record whose own bytes were
  // damaged stays damaged (a rebuild never vouches for it); cancel removes it.
  const std::vector<std::string> left = problems_named(report);
  // True when the structure is sound and only records' own bytes are damaged. Another rebuild
  // would change nothing about that, so the text points to cancel instead.
  const bool records_only = !report.ok() && report.structure_sound();
  if (c.json) {
    j["status"] = status_text(s);
    j["reason"] = why;
    j["sound_after"] = s.ok() && report.ok();
    j["records_after"] = report.live_records;
    j["problems_after"] = left;
    emit(c, j);
  } else {
    if (!s.ok()) c.out << "the rebuild failed: status " << status_text(s) << ": " << why << "\n";
    for (const std::string& p : left) c.out << "problem: " << p << "\n";
    if (s.ok())
      c.out << "rebuilt: " << report.live_records << " records indexed, "
            << (report.ok() ? coloured(c, Colour::kGreen, "sound") : coloured(c, Colour::kRed, "DAMAGED")) << "\n";
    if (records_only)
      c.out << "the index is sound; a record whose own bytes are damaged is not mended by a rebuild: kestrilo cancel "
               "SESSION removes its session\n";
  }
  return s.ok() && report.ok() ? kDone : kProblem;
}

// Opens the pair twice: for reading, to sort out files that cannot be reached, and then for
// update, to do the work. The sizes before and after are measured while this command has the pair
// closed.
int cmd_compact(Context& c) {
  if (on_table()) return file_pair_only(c, "compact");
  Location l = locate(c.dir);
  if (!l.found) {
    c.err << "kestrilo: " << l.error << "\n";
    return kUsage;
  }
  const std::uint64_t dat_before = file_size_or_zero(l.data_path), idx_before = file_size_or_zero(l.index_path);
  std::unique_ptr<indexed::IndexedFile> file;
  FileStatus s = open_pair(l.data_path, indexed::OpenMode::kInput, file);
  // These failures mean bad usage or no access and give exit code 2. Any other failure is left to
  // the open for update, where it is reported as not compacted with exit code 1.
  if (s == platform::st::kFileMissing || s == platform::st::kNotPermitted || s == platform::st::kIoError) {
    c.err << "kestrilo: " << open_failure_text(l.data_path, s) << "\n";
    return kUsage;
  }
  // The reader is let go before the open for update, since the compaction works under the
  // exclusive lock and a handle of this command's own could stand in its way.
  file.reset();
  indexed::CompactResult result;
  s = open_pair(l.data_path, indexed::OpenMode::kUpdate, file);
  if (s.ok()) s = indexed::compact_pair(*file, result);
  // Closed before the sizes are taken, so that they are those of the finished files.
  file.reset();
  const std::uint64_t dat_after = file_size_or_zero(l.data_path), idx_after = file_size_or_zero(l.index_path);
  if (c.json) {
    Json j;
    say_which(c, l, &j);
    j["status"] = status_text(s);
    j["records"] = result.records;
    j["moved"] = result.moved;
    j["data_file_bytes_before"] = dat_before;
    j["data_file_bytes_after"] = dat_after;
    j["index_file_bytes_before"] = idx_before;
    j["index_file_bytes_after"] = idx_after;
    j["problems"] = result.problems;
    emit(c, j);
  } else {
    say_which(c, l, nullptr);
    if (!s.ok()) {
      c.out << "not compacted: " << status_with_reason(s) << "\n";
      for (const std::string& p : result.problems) c.out << "problem: " << p << "\n";
      // Problems in the result mean that the compaction refused a damaged pair. A failure without
      // them, such as an open that did not succeed, gets no advice to rebuild.
      if (!result.problems.empty()) c.out << "the pair is damaged: kestrilo rebuild mends the index first\n";
    } else {
      c.out << "compacted: " << result.records << " records (" << result.moved << " moved)\n"
            << "data file   " << dat_before << " -> " << dat_after << " bytes\n"
            << "index file  " << idx_before << " -> " << idx_after << " bytes\n";
    }
  }
  return s.ok() ? kDone : kProblem;
}

namespace {

// The records the stale-record purge would delete now: those updated before
// the cutoff, found through key 2 as the purge finds them.
FileStatus stale_records(indexed::IndexedFile& file, const std::array<char, 8>& cutoff, std::vector<Head>& out) {
  // The search record holds the cutoff date and binary zeros elsewhere, which sorts before any
  // record stamped with that date. A record updated on the cutoff day itself is therefore not
  // found, while one from the day before is.
  std::vector<std::uint8_t> r(rec::kLength, 0x00);
  std::memcpy(r.data() + rec::kUpdatedDate.offset, cutoff.data(), cutoff.size());
  FileStatus s = file.start(rec::kAgeKey, indexed::StartMode::kLess, r, 0);
  // No record lies before the cutoff: nothing is stale, which is a success with an empty list.
  if (s == platform::st::kNotFound) return platform::st::kSuccess;
  if (!s.ok()) return s;
  // The start only sets the position, on the latest record before the cutoff. read_next fetches
  // that one, and read_previous then walks back to older ones, so the list runs from the newest
  // stale record to the oldest.
  for (s = file.read_next(r); s.ok(); s = file.read_previous(r)) {
    // The date is tested again on the record actually read, so one dated on or after the cutoff
    // never gets into the list.
    if (std::memcmp(r.data() + rec::kUpdatedDate.offset, cutoff.data(), cutoff.size()) >= 0) break;
    out.emplace_back(r.begin(), r.begin() + kHeadLength);
  }
  // After the break s is still ok, and reaching the beginning of the file gives kAtEnd; both are a
  // complete list. Any other status is passed on, with out holding only a part.
  return s.ok() || s == platform::st::kAtEnd ? platform::st::kSuccess : s;
}

// The keys are the raw bytes at the front of each head, not the printable text, so that they can
// be compared exactly and used for a lookup.
std::vector<std::string> keys_of(const std::vector<Head>& heads) {
  std::vector<std::string> out;
  for (const Head& h : heads) out.emplace_back(reinterpret_cast<const char*>(h.data()), rec::kKey.length);
  return out;
}


// Where the purge finds the stale records and what is left of them after it:
// through the engine on the pair, through the reader on the table.
class PurgeSource {
 public:
  // Prints why not and returns false when the state file cannot be opened.
  bool open(Context& c) {
    // The choice between table and pair is made once, here. The other methods only ask whether
    // table_ is set, so they may be called only after open() has returned true.
    if (on_table()) {
      l_ = table_location();
      table_.emplace();
      return open_table(c, *table_);
    }
    platform::FileStatus s;
    return open_located(c, l_, file_, s);
  }
  const Location& location() const { return l_; }
  // Prints why not and returns false when they cannot be read.
  bool stale(Context& c, const std::array<char, 8>& cutoff, std::vector<Head>& out) {
    if (table_) {
      if (table_->stale_records(cutoff, out)) return true;
      c.err << "kestrilo: the records cannot be read by age: " << table_->error() << "\n";
      return false;
    }
    const FileStatus s = stale_records(*file_, cutoff, out);
    if (!s.ok()) c.err << "kestrilo: the records cannot be read by age: " << status_with_reason(s) << "\n";
    return s.ok();
  }
  // True when no record of this prime key is there now; false too when it cannot be told.
  bool gone(const std::string& key) {
    if (table_) {
      // Starts as true, so a record counts as gone only if the lookup succeeded and did not find
      // it.
      bool found = true;
      return table_->has(key, found) && !found;
    }
    // The key fills the front of an otherwise zeroed record for a read by the prime key. Only "not
    // found" counts as gone; any other failure leaves the record reported as not deleted.
    std::vector<std::uint8_t> r(rec::kLength, 0);
    std::memcpy(r.data(), key.data(), key.size());
    return file_->read(rec::kPrimeKey, r) == platform::st::kNotFound;
  }

 private:
  Location l_;
  std::unique_ptr<indexed::IndexedFile> file_;
  std::optional<Table> table_;
};

}  // namespace

// Lists the stale records, lets the library's purge run, and then looks again to see what became
// of each one. A record ends up as deleted, still stale, or kept because it was updated in
// between. Only records that are still stale make the exit code 1.
int cmd_purge(Context& c, bool dry_run) {
  PurgeSource source;
  if (!source.open(c)) return kUsage;
  const Location& l = source.location();
  char today[21];
  runtime::current_date(today);
  // The same cutoff is used for the look before and the look after, so the two lists stay
  // comparable even if midnight passes between them.
  const std::array<char, 8> cutoff = state::stale_cutoff(today);
  std::vector<Head> stale;
  if (!source.stale(c, cutoff, stale)) return kProblem;
  std::set<std::string> deleted, still_stale;
  // With nothing stale the purge is not run, and both sets stay empty.
  if (!dry_run && !stale.empty()) {
    // The library's own purge, on a state file opened as a state operation
    // opens it (the file handler takes it to the table when that is chosen).
    request::ThreadContext ts;
    // The directory found for the listing is also given to the purge, so both work on the same
    // state file.
    ts.directory = l.directory;
    state::StateStore store;
    store.file.prepare(ts);
    std::vector<std::uint8_t> record(param::kSize, ' ');
    param::ParameterRecord pr(record.data());
    ts.param = record.data();
    const state::Request q{ts, store.file, store.work, pr};
    FileStatus s = store.file.open(l.directory);
    // No result is taken from the purge; what it did is established by the second look below.
    if (s.ok()) state::stale_purge(q);
    // Everything opened for the purge is closed here before s is examined, so the cleanup happens
    // after a failed open as well.
    store.file.close_if_open();
    indexed::close_pooled_opens();
    postgres::end_thread_connection();
    if (!s.ok()) {
      c.err << "kestrilo: cannot open the state file for the purge: "
            << (s == platform::st::kFileMissing ? open_failure_text(l.data_path, s) : status_with_reason(s)) << "\n";
      return kProblem;
    }
    // What is gone now of what was stale; a record that a program updated
    // meanwhile is no longer stale and rightly stays.
    std::vector<Head> left;
    if (!source.stale(c, cutoff, left)) return kProblem;
    for (const std::string& k : keys_of(left)) still_stale.insert(k);
    // Each record of the first list is looked up by key, because its absence from the second list
    // is not enough: it may have been updated and not deleted.
    for (const std::string& k : keys_of(stale))
      if (source.gone(k)) deleted.insert(k);
  }
  // The zero time only completes the stamp; the first ten characters, the date, are kept.
  const std::string cutoff_text = stamp_text(std::string(cutoff.data(), 8), "00000000").substr(0, 10);
  if (c.json) {
    Json j;
    say_which(c, l, &j);
    j["dry_run"] = dry_run;
    j["updated_before"] = cutoff_text;
    j["records"] = Json::array();
    for (const Head& h : stale) {
      // Lookups in deleted use the raw key, while the output shows the printable id.
      const std::string key(reinterpret_cast<const char*>(h.data()), rec::kKey.length);
      j["records"].push_back({{"session", printable(h.data(), 32)},
                              {"kind", std::string(bytes::text(h.data(), rec::kKind))},
                              {"updated", stamp_text(std::string(bytes::text(h.data(), rec::kUpdatedDate)),
                                                     std::string(bytes::text(h.data(), rec::kUpdatedTime)))},
                              {"deleted", deleted.count(key) > 0}});
    }
    j["stale"] = stale.size();
    j["deleted"] = deleted.size();
    emit(c, j);
  } else {
    say_which(c, l, nullptr);
    for (const Head& h : stale) {
      const std::string key(reinterpret_cast<const char*>(h.data()), rec::kKey.length);
      c.out << key_text(h) << "  updated "
            << stamp_text(std::string(bytes::text(h.data(), rec::kUpdatedDate)),
                          std::string(bytes::text(h.data(), rec::kUpdatedTime)))
            << (dry_run                     ? ""
                : deleted.count(key) > 0        ? "  deleted"
                : still_stale.count(key) > 0    ? "  NOT deleted"
                                                : "  kept: updated since")
            << "\n";
    }
    c.out << stale.size() << " records updated before " << cutoff_text
          << (dry_run ? " would be deleted by the next new session's purge" : "; " + std::to_string(deleted.size()) + " deleted")
          << "\n";
  }
  // A dry run never fills still_stale, so it ends as done.
  return still_stale.empty() ? kDone : kProblem;
}

// Cancels through the library's own entry and judges the result by reading each session's records
// before and after. The steps depend on their order: check all ids, read the records, call the
// library on its own thread, put the environment back, read again and report.
int cmd_cancel(Context& c, const std::vector<std::string>& sessions) {
  std::vector<std::string> ids;
  // All ids are checked before anything is cancelled, so one mistyped id stops the whole command
  // with no session touched.
  for (const std::string& a : sessions) {
    const auto id = session_argument(a);
    if (!id) {
      c.err << "kestrilo: a session id is 32 hexadecimal digits: " << a << "\n";
      return kUsage;
    }
    ids.push_back(*id);
  }
  // Each session's records are read before and after, from the table or the pair.
  Location l;
  std::vector<std::vector<std::uint8_t>> first;
  std::vector<Head> first_damaged;
  // A trial read: if the state cannot be loaded, the command ends here, before the environment is
  // changed or any session is cancelled. The records are read again for every session below.
  // front() needs at least one id, which the command line requires.
  if (const int code = load_session(c, l, ids.front(), first, &first_damaged); code != kDone) return code;

  // The library reads its work configuration on a thread's first call: with
  // --dir it is handed a configuration naming that directory.
  std::optional<fs::path> own_config;
  // An optional keeps a variable that was not set apart from one set to an empty value, so that
  // the environment can be put back exactly.
  std::optional<std::string> previous_config;
  if (c.dir) {
    own_config = fs::temp_directory_path() / ("kestrilo-tool-" + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + "-" +
                                              std::to_string(reinterpret_cast<std::uintptr_t>(&c)) + ".ini");
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before the library reads it.
    std::ofstream(*own_config, std::ios::binary) << "KAZWRK=" << *c.dir << "\n";
    if (const char* old = std::getenv(config::kPathVariable)) previous_config = old;
    // The variable belongs to the whole process. It is set before the host thread starts and put
    // back only after that thread has been joined.
    setenv(config::kPathVariable, own_config->c_str(), 1);
  }
  // Filled in three stages: the records before the call, the return code from the host thread, and
  // the records after it.
  struct Outcome {
    std::string id;
    std::int32_t rc = 0;
    std::vector<std::string> before, after;
    std::vector<std::string> damaged;  // kinds whose records failed their check before
    bool protected_session = false;
  };
  std::vector<Outcome> outcomes;
  for (const std::string& id : ids) {
    Outcome o;
    o.id = id;
    std::vector<std::vector<std::uint8_t>> records;
    std::vector<Head> damaged;
    load_session(c, l, id, records, &damaged);
    // Damaged records arrive in a list of their own. They are entered in before as well, so that
    // the counts before and after cover all of a session's records.
    for (const Head& h : damaged) {
      o.before.emplace_back(bytes::text(h.data(), rec::kKind));
      o.damaged.emplace_back(bytes::text(h.data(), rec::kKind));
    }
    for (const auto& r : records) {
      o.before.emplace_back(bytes::text(r.data(), rec::kKind));
      // The indicators are looked up in the LINK record alone, at their offsets within the data
      // part of that record.
      if (bytes::text_equals(r.data(), rec::kKind, rec::kKindLink)) {
        const std::uint8_t* ld = r.data() + rec::kData.offset;
        o.protected_session = ld[link::kBIndicator.offset] == 'B' && ld[link::kGIndicator.offset] == 'G';
      }
    }
    outcomes.push_back(std::move(o));
  }
  // One host thread of its own, so that its first call reads the configuration.
  std::thread host([&] {
    // The thread works on outcomes by reference, which is safe only because the main thread does
    // not touch them until the join.
    for (Outcome& o : outcomes) {
      // Each call gets a fresh record, so nothing returned for one session is carried into the
      // next.
      std::vector<std::uint8_t> record(param::kSize, ' ');
      param::ParameterRecord pr(record.data());
      bytes::put_text(record.data(), param::kFunctionCode, "cancelsession");
      bytes::put_text(record.data(), param::kSessionId, o.id);
      pr.set_return_code(0);
      // The record starts out as spaces, which are no numbers, so each numeric field is set to
      // zero before the call.
      for (auto f : {param::kFirstBlockAddress, param::kFirstBlockHandle, param::kSecondBlockAddress,
                     param::kSecondBlockHandle, param::kErrorNumber})
        pr.set_number(f, 0);
      run_request(record.data());
      o.rc = pr.return_code();
    }
    // Runs after the last call and on the same thread, to end what the library keeps open between
    // requests.
    run_termination();
  });
  // After the join the return codes can be read and the environment put back without the host
  // thread using either.
  host.join();
  indexed::close_pooled_opens();
  if (own_config) {
    if (previous_config)
      setenv(config::kPathVariable, previous_config->c_str(), 1);
    else
      unsetenv(config::kPathVariable);
    std::error_code ec;
    // A temporary file that cannot be removed is left behind without changing the result.
    fs::remove(*own_config, ec);
  }
  if (!c.json) say_which(c, l, nullptr);
  bool all_well = true;
  Json list = Json::array();
  for (Outcome& o : outcomes) {
    std::vector<std::vector<std::uint8_t>> records;
    std::vector<Head> damaged;
    // A failed read afterwards counts against the result, since an empty list would otherwise look
    // like a session that was removed.
    if (load_session(c, l, o.id, records, &damaged) != kDone) all_well = false;
    for (const Head& h : damaged) o.after.emplace_back(bytes::text(h.data(), rec::kKind));
    for (const auto& r : records) o.after.emplace_back(bytes::text(r.data(), rec::kKind));
    // The min keeps the unsigned subtraction from wrapping: 3 records before and 1 after give 2,
    // while 1 before and 3 after give 0.
    const std::size_t removed = o.before.size() - std::min(o.before.size(), o.after.size());
    std::string outcome;
    // The order of the cases matters. A nonzero return code outranks everything, and "no records"
    // comes before "removed", because an unknown session has nothing left afterwards either. A
    // protected session that lost only some of its records falls through to "records left".
    if (o.rc != 0) {
      outcome = "failed: return code " + std::to_string(o.rc);
    } else if (o.before.empty()) {
      outcome = "no records";
    } else if (o.protected_session && o.after.size() == o.before.size()) {
      outcome = "protected (indicators B and G): records kept";
    } else if (o.after.empty()) {
      outcome = "removed";
    } else {
      outcome = "records left";
    }
    // A session without records is not there to cancel: a problem, as for show.
    const bool well = o.rc == 0 && !o.before.empty() &&
                      (o.after.empty() || (o.protected_session && o.after.size() == o.before.size()));
    // One session that did not go well makes the exit code 1, but the loop goes on so that every
    // session is reported.
    all_well = all_well && well;
    if (c.json) {
      list.push_back({{"session", o.id.substr(0, 32)},
                      {"return_code", o.rc},
                      {"records_before", o.before},
                      {"records_after", o.after},
                      {"removed", removed},
                      {"damaged_before", o.damaged},
                      {"outcome", outcome}});
    } else {
      c.out << o.id.substr(0, 32) << ": " << outcome;
      if (removed > 0) c.out << " (" << removed << (removed == 1 ? " record" : " records") << ")";
      if (!o.damaged.empty()) {
        c.out << ", damaged:";
        for (const std::string& k : o.damaged) c.out << " " << k;
      }
      // For a protected session the kinds left are not listed, even if some of its records are
      // gone.
      if (!o.after.empty() && !o.protected_session) {
        c.out << ", left:";
        for (const std::string& k : o.after) c.out << " " << k;
      }
      c.out << "\n";
    }
  }
  if (c.json) {
    Json j;
    say_which(c, l, &j);
    j["sessions"] = list;
    emit(c, j);
  }
  return all_well ? kDone : kProblem;
}

}  // namespace kestrilo::tool
