// The three records of a session as setvortandata and setvortandataLast
// store them, in their order: LINK, KAZSTD, KAZST2, each with the texts and
// error numbers of its read, rewrite and write.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "state/state_file.h"
#include "state/state_record.h"

namespace kestrilo::state {

struct RecordStep {
  std::string_view kind;
  std::string_view read_trace;      // followed by the status and the quoted kind
  std::string_view rewrite_failed;  // each failure text is followed by the status text
  std::int32_t rewrite_error;
  std::string_view write_failed;
  std::string_view read_failed;
};

inline constexpr std::array<RecordStep, 3> kRecordSteps{{
    {rec::kKindLink, "read1 : ", "Unable to rewrite1: ", kErrLinkRewrite, "Unable to write1: ",
     "Read1 failed unexpectedly: "},
    {rec::kKindKazstd, "read2 : ", "Unable to rewrite2: ", kErrBlockRewrite, "Unable to write2: ",
     "Read2 failed unexpectedly: "},
    {rec::kKindKazst2, "read3 : ", "Unable to rewrite3: ", kErrBlockRewrite, "Unable to write3: ",
     "Read3 failed unexpectedly: "},
}};
inline constexpr const RecordStep& kLinkStep = kRecordSteps[0];
inline constexpr const RecordStep& kKazstdStep = kRecordSteps[1];
inline constexpr const RecordStep& kKazst2Step = kRecordSteps[2];

// The trace line of the step's read: its text, the status and the quoted kind.
inline std::string read_trace_line(const RecordStep& step, const StateFile& file) {
  std::string line(step.read_trace);
  line += file.status_chars();
  line += " '";
  line += step.kind;
  line += '\'';
  return line;
}

}  // namespace kestrilo::state
