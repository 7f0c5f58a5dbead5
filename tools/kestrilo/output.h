// Output helpers of the tool: the "which directory" line, colour and the
// progress bar (both only on a terminal), and the JSON document.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/kestrilo/tool.h"

namespace kestrilo::tool {

using Json = nlohmann::ordered_json;

enum class Colour { kRed, kGreen, kYellow };

inline std::string coloured(const Context& c, Colour colour, const std::string& text) {
  if (!c.out_terminal) return text;
  const char* code = colour == Colour::kRed ? "31" : colour == Colour::kGreen ? "32" : "33";
  return std::string("\033[") + code + "m" + text + "\033[0m";
}

// Prints the JSON document, one per command.
// Bytes that are no UTF-8 (the tool escapes what it reads, but a file's text
// may carry any) are replaced rather than fail the dump.
// "1 record", "2 records": a count and its noun as a reader says them.
inline std::string counted(std::uint64_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

inline std::string dumped(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}
inline void emit(Context& c, const Json& j) { c.out << dumped(j, 2) << "\n"; }

// The state file and where it came from: on `err` in text mode (the
// listing on `out` stays clean for scripts), as fields in JSON. The table
// is named by the variable that chose it; its connection string is never shown.
inline void say_which(Context& c, const Location& l, Json* j) {
  if (j != nullptr) {
    if (l.table) {
      (*j)["state"] = "postgres";
      (*j)["table"] = "kestrilo_state";
    } else {
      (*j)["state"] = "file pair";
      (*j)["data_file"] = l.data_path;
    }
    (*j)["found_by"] = l.source;
    return;
  }
  if (l.table)
    c.err << "state file: PostgreSQL table kestrilo_state (from " << l.source << ")\n";
  else
    c.err << "state file: " << l.data_path << " (from " << l.source << ")\n";
}

// A bar on a terminal for long runs; silent otherwise.
class Progress {
 public:
  Progress(Context& c, std::string what, std::uint64_t total)
      : c_(c), what_(std::move(what)), total_(total), started_(std::chrono::steady_clock::now()) {}
  ~Progress() { done(); }

  void update(std::uint64_t n) {
    if (!c_.err_terminal || total_ == 0) return;
    const auto now = std::chrono::steady_clock::now();
    // Only for runs long enough to watch, and at most ten times a second.
    if (now - started_ < std::chrono::milliseconds(300) || now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    shown_ = true;
    const std::uint64_t width = 40;
    const std::uint64_t filled = std::min(width, n * width / total_);
    c_.err << "\r" << what_ << " [" << std::string(filled, '#') << std::string(width - filled, '.') << "] " << n
           << "/" << total_ << std::flush;
  }
  void done() {
    if (shown_) c_.err << "\r" << std::string(what_.size() + 60, ' ') << "\r" << std::flush;
    shown_ = false;
  }

 private:
  Context& c_;
  std::string what_;
  std::uint64_t total_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_{};
  bool shown_ = false;
};

// Opens the located pair for reading; prints why not (exit code 2).
inline bool open_located(Context& c, Location& l, std::unique_ptr<indexed::IndexedFile>& file,
                         platform::FileStatus& status) {
  l = locate(c.dir);
  if (!l.found) {
    c.err << "kestrilo: " << l.error << "\n";
    return false;
  }
  status = open_pair(l.data_path, indexed::OpenMode::kInput, file);
  if (!status.ok()) {
    c.err << "kestrilo: " << open_failure_text(l.data_path, status) << "\n";
    if (const std::string note = rights_note(l.data_path, l.index_path); !note.empty()) c.err << "kestrilo: " << note << "\n";
    return false;
  }
  return true;
}

// The table's location: chosen by KESTRILO_POSTGRES.
inline Location table_location() {
  Location l;
  l.found = true;
  l.table = true;
  l.source = "KESTRILO_POSTGRES";
  return l;
}

// Connects to the table for reading; prints why not (exit code 2).
inline bool open_table(Context& c, Table& t) {
  if (t.open() == Table::Opened::kOpened) return true;
  c.err << "kestrilo: cannot open the state table kestrilo_state: " << t.error() << "\n";
  return false;
}

// The commands that work on the pair's files themselves (exit code 2).
inline int file_pair_only(Context& c, const std::string& command) {
  c.err << "kestrilo: " << command
        << " works on the state file pair only; KESTRILO_POSTGRES is set, so the state file is the PostgreSQL"
           " table kestrilo_state\n";
  return kUsage;
}

}  // namespace kestrilo::tool
