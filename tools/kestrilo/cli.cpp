// The command line: one subcommand per job, parsed by CLI11.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>

#include "kestrilo.h"
#include "tools/kestrilo/tool.h"

namespace kestrilo::tool {

namespace {

// The first word of the command line that is no option nor the value of
// --dir: the command, or nullptr for none.
const char* command_word(int argc, const char* const* argv) {
  // The scan starts at 1 because argv[0] is the program's own name.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // The word after --dir is skipped with it: in "--dir /x check" the index jumps over /x and
    // check is returned. The joined form --dir=/x starts with a dash and is passed over as one
    // word.
    if (a == "--dir") {
      ++i;
    } else if (a.empty() || a[0] != '-') {
      // The pointer goes into argv itself, so it stays valid as long as argv does. An empty
      // argument also counts as a word here and is later named back as an unknown command.
      return argv[i];
    }
  }
  return nullptr;
}

// Every word is looked at, also those after the command, so "check --help" answers true and run()
// leaves the whole line to CLI11.
bool asks_for_help_or_version(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h" || a == "--version") return true;
  }
  return false;
}

// "  sessions   one line per stored session, ..." for each command.
std::string command_list(const CLI::App& app) {
  // A first pass finds the longest name, so that the descriptions line up. With sessions as the
  // longest (8 letters), show gets 8 + 2 - 4 = 6 spaces after it. The empty filter in
  // get_subcommands({}) asks for every defined subcommand, where the call without an argument
  // gives only those that were parsed.
  std::size_t width = 0;
  for (const CLI::App* sub : app.get_subcommands({})) width = std::max(width, sub->get_name().size());
  std::string text = "Commands:\n";
  for (const CLI::App* sub : app.get_subcommands({}))
    text += "  " + sub->get_name() + std::string(width + 2 - sub->get_name().size(), ' ') + sub->get_description() + "\n";
  return text;
}

// --idle-over: whole minutes, as the library counts a session's idle time.
CLI::Validator whole_minutes() {
  // CLI11 takes an empty string from the function as success and any other text as the error to
  // show.
  return CLI::Validator(
      [](std::string& value) -> std::string {
        // At most 18 digits are let through because every such number fits in a signed 64-bit
        // integer, whose largest value has 19. A sign is no digit, so negative values fail too.
        // The unsigned char parameter matters: isdigit is undefined for negative char values.
        const bool digits = !value.empty() && value.size() <= 18 &&
                            std::all_of(value.begin(), value.end(), [](unsigned char ch) { return std::isdigit(ch) != 0; });
        if (digits) return "";
        return "a number of whole minutes is wanted (digits only, 0 to 999999999999999999), not '" + value + "'";
      },
      "MINUTES");
}

}  // namespace

// The options are bound by reference to locals and to c, so those must stay alive until the parse
// is over. After the parse come help, the --dir rule for the table, and one branch per subcommand
// that returns the exit code.
int run(int argc, const char* const* argv, Context& c) {
  CLI::App app{"kestrilo: look into and look after the state file pair of the KESTRILO library", "kestrilo"};
  app.fallthrough();  // --dir and --json after the subcommand too
  app.set_version_flag("--version", std::string("kestrilo ") + KESTRILO_VERSION_STRING, "print the version and exit");
  // Held in a local first: c.dir is set further down only when a directory was given, so that an
  // unset c.dir keeps meaning "use the work configuration".
  std::string dir;
  app.add_option("--dir", dir, "the state directory (else the work configuration, as the library reads it)");
  app.add_flag("--json", c.json, "print the listing or report as JSON");
  app.footer("Exit codes: 0 done (a dry run included, whatever it would change), 1 found a problem,\n"
             "2 bad usage or cannot open.\n"
             "With KESTRILO_POSTGRES set, sessions, show, check, purge and cancel work on the table kestrilo_state;\n"
             "stats, backup, compact and rebuild work on the file pair only.");

  SessionFilter filter;
  // Kept apart from the filter, because 0 is a value a user may give: whether the option was
  // present is asked of the option itself, not read from the number.
  std::int64_t idle_over = 0;
  auto* sessions = app.add_subcommand("sessions", "one line per stored session, oldest update first");
  sessions->add_option("--owner", filter.owner, "only the sessions of this owner");
  sessions->add_option("--class", filter.cls, "only the sessions of this class letter");
  auto* idle = sessions->add_option("--idle-over", idle_over, "only the sessions idle for more than MINUTES")
                   ->check(whole_minutes());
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

  // One flag serves both rebuild and purge. That works because exactly one subcommand can be
  // chosen in a run.
  bool dry_run = false;
  auto* rebuild = app.add_subcommand("rebuild", "rebuild the index from the data file, under the exclusive lock");
  rebuild->add_flag("--dry-run", dry_run, "only say what would change");
  auto* compact = app.add_subcommand("compact", "rewrite the pair without its free slots and nodes, under the exclusive lock");
  auto* purge = app.add_subcommand("purge", "delete the records the next new session's purge would delete");
  purge->add_flag("--dry-run", dry_run, "only list them");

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
  auto* help = app.add_subcommand("help", "this list, or with a command's name that command's options");
  std::string help_topic;
  help->add_option("COMMAND", help_topic, "the command to describe");

  // A command is required; a word that names none is named back, with the list.
  if (!asks_for_help_or_version(argc, argv)) {
    // This runs before the parse, so that a missing or misspelt command is answered with the
    // command list instead of CLI11's own message. Lines asking for help or the version skip it,
    // since "kestrilo --version" is valid without a command.
    const char* word = command_word(argc, argv);
    const auto subs = app.get_subcommands({});
    const bool known = word != nullptr && std::any_of(subs.begin(), subs.end(), [&](const CLI::App* s) { return s->get_name() == word; });
    if (!known) {
      c.err << "kestrilo: " << (word == nullptr ? std::string("no command given") : "unknown command '" + std::string(word) + "'")
            << "\n" << command_list(app) << "kestrilo COMMAND --help shows a command's options.\n";
      return kUsage;
    }
  }
  // Exactly one subcommand. The upper limit also matters for help: once help has been taken, the
  // next word is no longer matched as a subcommand, so in "help check" the word check lands in
  // help_topic.
  app.require_subcommand(1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version by exceptions as well, and exit() returns 0 for those
    // after printing them. Its various nonzero codes are all folded into kUsage, to keep to the
    // exit codes the footer promises.
    const int code = app.exit(e, c.out, c.err);
    return code == 0 ? kDone : kUsage;
  }
  // A subcommand converts to true when it was named on the command line; the dispatch below relies
  // on the same conversion.
  if (*help) {
    if (help_topic.empty()) {
      c.out << app.get_description() << "\n\n"
            << "Usage: kestrilo [--dir DIR] [--json] COMMAND [options]\n\n"
            << command_list(app) << "\n" << app.get_footer() << "\n";
      return kDone;
    }
    for (const CLI::App* sub : app.get_subcommands({}))
      if (sub->get_name() == help_topic) {
        c.out << sub->help("kestrilo");
        return kDone;
      }
    // Reached only when the loop found no subcommand of that name.
    c.err << "kestrilo: unknown command '" << help_topic << "'\n" << command_list(app);
    return kUsage;
  }
  if (!dir.empty()) c.dir = dir;
  if (*idle) filter.idle_over = idle_over;

  // A directory cannot be read in the table's place: the library itself
  // would use the table, and a check of a copy would check the table.
  if (c.dir && on_table() && (*sessions || *show_cmd || *check || *purge || *cancel)) {
    c.err << "kestrilo: --dir names a state directory, but KESTRILO_POSTGRES is set: the state file is the PostgreSQL"
             " table kestrilo_state (unset KESTRILO_POSTGRES to work on a file pair)\n";
    return kUsage;
  }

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
  // Every subcommand defined above has returned by now. One added without a branch of its own
  // would end here as bad usage.
  return kUsage;
}

}  // namespace kestrilo::tool
