// Tests only: a child process that dies at a chosen write of a commit,
// through the pager's commit-write hook: before the write, or after writing
// its first half (a torn write).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/indexed/sharing/write_ahead_log.h"
#include "platform/os/file_io.h"

namespace kestrilo::indexed::testing {

struct DeathPlan {
  int at_write = -1;
  bool torn = false;
  std::string index_path;
  std::string data_path;
  std::string sums_path;  // the record sums beside the pair (file 2); the redo log (file 3) lies beside it too
};

// The plan of the calling (child) process; set before installing the hook.
inline DeathPlan& death_plan() {
  static DeathPlan plan;
  return plan;
}

// The hook: dies before the planned write, or after writing the first half of it.
inline void die_at_planned_write(int number, int file, std::uint64_t offset, const void* data, std::size_t length) {
  const DeathPlan& plan = death_plan();
  if (number != plan.at_write) return;
  if (plan.torn) {
    os::File f;
    const std::string path = file == 0   ? plan.index_path
                             : file == 1 ? plan.data_path
                             : file == 2 ? plan.sums_path
                                         : log_path_for(plan.data_path);
    if (os::File::open(path.c_str(), os::OpenMode::kReadWrite, f) !=
            os::IoResult::kOk ||
        f.write_at(offset, data, length / 2) != os::IoResult::kOk)
      std::_Exit(3);
  }
  std::_Exit(0);  // no destructor, no buffer flushed: as a killed process
}

}  // namespace kestrilo::indexed::testing
