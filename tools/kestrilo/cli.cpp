// The command line: one subcommand per job, parsed by CLI11.
#include <CLI/CLI.hpp>

#include "tools/kestrilo/tool.h"

namespace kestrilo::tool {

// Binds each option to a local or to a field of the context, lets one parse call fill them, then
// asks which subcommand object was matched and hands its options to the matching cmd_ function.
// That function's result becomes the return value. Nothing touches the state file before parsing
// and the --dir check have both passed, so a usage error ends the run without side effects.
int run(int argc, const char* const* argv, Context& c) {
  CLI::App app{"kestrilo: look into and look after the state file pair of the KESTRILO library", "kestrilo"};
  // Exactly one subcommand: none or two make the parse throw, which ends in kUsage. The dispatch
  // at the end relies on this.
  app.require_subcommand(1);
  app.fallthrough();  // --dir and --json after the subcommand too
  // Kept apart from c.dir so that leaving out --dir keeps whatever the caller put in the context.
  std::string dir;
  app.add_option("--dir", dir, "the state directory (else the work configuration, as the library reads it)");
  app.add_flag("--json", c.json, "print the listing or report as JSON");
  app.footer("Exit codes: 0 done, 1 found a problem, 2 bad usage or cannot open.\n"
             "With KESTRILO_POSTGRES set, sessions, show, check, purge and cancel work on the table kestrilo_state;\n"
             "stats, backup, compact and rebuild work on the file pair only.");

  // CLI11 keeps references to the bound variables and writes them during parse, so they must be
  // declared at this level and outlive that call.
  SessionFilter filter;
  // Held outside the filter because 0 is a valid limit: "--idle-over 0" has to differ from no
  // option at all.
  std::int64_t idle_over = 0;
  auto* sessions = app.add_subcommand("sessions", "one line per stored session, oldest update first");
  sessions->add_option("--owner", filter.owner, "only the sessions of this owner");
  sessions->add_option("--class", filter.cls, "only the sessions of this class letter");
  auto* idle = sessions->add_option("--idle-over", idle_over, "only the sessions idle for more than MINUTES")
                   ->check(CLI::NonNegativeNumber);
  sessions->add_flag("--incomplete", filter.incomplete, "only the sessions missing one of their three records");

  ShowOptions show;
  auto* show_cmd = app.add_subcommand("show", "a session's records, keys, stamps and link-data fields");
  show_cmd->add_option("SESSION", show.session, "the session id (32 hexadecimal digits)")->required();
  show_cmd->add_flag("--raw", show.raw, "a hex dump of each record");
  show_cmd->add_option("--block", show.block, "extract a state block: kazstd or kazst2");
  show_cmd->add_option("--out", show.out_file, "the file that --block writes");

  auto* check = app.add_subcommand("check", "run the engine's verifier over the pair (on PostgreSQL: check the table's rows); exit 1 on any problem");
  auto* stats = app.add_subcommand("stats", "records, sessions, free slots and nodes, file sizes, trees");

  std::string dest;
  bool force = false;
  auto* backup = app.add_subcommand("backup", "a consistent, verified copy of the pair, taken while programs run");
  backup->add_option("DEST", dest, "the directory that receives KESTRILO.DAT and KESTRILO.IDX")->required();
  backup->add_flag("--force", force, "replace a pair already in DEST");

  // One variable serves both rebuild and purge, since a run matches only one of them.
  bool dry_run = false;
  auto* rebuild = app.add_subcommand("rebuild", "rebuild the index from the data file, under the exclusive lock");
  rebuild->add_flag("--dry-run", dry_run, "only say what would change");
  auto* compact = app.add_subcommand("compact", "rewrite the pair without its free slots and nodes, under the exclusive lock");
  auto* purge = app.add_subcommand("purge", "delete the records the next new session's purge would delete");
  purge->add_flag("--dry-run", dry_run, "only list them");

  // A vector, so one command takes several ids; required() demands at least one.
  std::vector<std::string> cancel_ids;
  auto* cancel = app.add_subcommand("cancel", "cancel sessions through KESTRILO32 (cancelsession)");
  cancel->add_option("SESSION", cancel_ids, "session ids")->required();

  TraceOptions trace;
  auto* trace_cmd = app.add_subcommand("trace", "read the trace output file (KESTRILO_DEBUG_OUTPUT)");
  trace_cmd->add_option("--file", trace.file, "the trace file (else KESTRILO_DEBUG_OUTPUT)");
  trace_cmd->add_flag("--follow,-f", trace.follow, "keep reading lines as they arrive");
  trace_cmd->add_option("--thread", trace.thread, "only the lines of this thread id");
  trace_cmd->add_option("--function", trace.function, "only the lines of this function code");
  trace_cmd->add_option("--session", trace.session, "only the lines that name this session id");

  auto* doctor = app.add_subcommand("doctor", "which KAZWRK.INI, which directory, the pair's state, the trace's statuses");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A request for help also arrives here as a ParseError. For it, exit prints to c.out and gives
    // 0, hence kDone; for a real error it prints to c.err and gives CLI11's own nonzero code,
    // which is folded into kUsage.
    const int code = app.exit(e, c.out, c.err);
    return code == 0 ? kDone : kUsage;
  }
  if (!dir.empty()) c.dir = dir;
  // The option object tests true only when it was given on the command line, so otherwise
  // filter.idle_over keeps its initial value.
  if (*idle) filter.idle_over = idle_over;

  // A directory cannot be read in the table's place: the library itself
  // would use the table, and a check of a copy would check the table.
  if (c.dir && on_table() && (*sessions || *show_cmd || *check || *purge || *cancel)) {
    c.err << "kestrilo: --dir names a state directory, but KESTRILO_POSTGRES is set: the state file is the PostgreSQL"
             " table kestrilo_state (unset KESTRILO_POSTGRES to work on a file pair)\n";
    return kUsage;
  }

  // A subcommand object tests true when it was parsed. As just one can be, the order of these
  // tests does not matter.
  if (*sessions) return cmd_sessions(c, filter);
  if (*show_cmd) return cmd_show(c, show);
  if (*check) return cmd_check(c);
  if (*stats) return cmd_stats(c);
  if (*backup) return cmd_backup(c, dest, force);
  if (*rebuild) return cmd_rebuild(c, dry_run);
  if (*compact) return cmd_compact(c);
  if (*purge) return cmd_purge(c, dry_run);
  if (*cancel) return cmd_cancel(c, cancel_ids);
  if (*trace_cmd) return cmd_trace(c, trace);
  if (*doctor) return cmd_doctor(c);
  // A successful parse matches one of the subcommands above, so this is reached only if one is
  // added without its own dispatch line.
  return kUsage;
}

}  // namespace kestrilo::tool
