// The names of the files that belong to a pair, all made from the data
// file's name by one rule: the extension replaced (appended when there is
// none), in lower case when the data file's extension is lower case.
#pragma once

#include <string>
#include <string_view>

#include "platform/fcd/file_status.h"
#include "platform/os/file_io.h"

namespace kestrilo::indexed {

// The index file that belongs to a data file: the extension replaced by
// IDX (idx for a lower-case one), or .IDX appended.
std::string index_path_for(const std::string& data_path);

// `data_path` with the extension `upper_extension` ("IDX"); `hidden` puts a
// dot before the file's name, for the files beside the pair that are not
// part of it (the coordination region, the record sums).
std::string companion_path_for(const std::string& data_path, std::string_view upper_extension, bool hidden);

// The extensions of the files beside the pair, in the form companion_path_for
// takes them with `hidden`: the coordination region, the record sums and
// the redo log.
inline constexpr std::string_view kRegionExtension = "SHM";
inline constexpr std::string_view kSumsExtension = "SUM";
inline constexpr std::string_view kLogExtension = "WAL";

// What a file beside the pair must be, after the pair's index file (its
// owner, group and access bits: os::BesideRules).
os::BesideRules beside_rules_of(const os::File& index);

// Refuses a pair beside which a file stands that is a link, not a plain file
// or of another owner ("37", the reason naming the file and why): such a
// file is never used, and reaching through it would give another user the
// pair's region, sums or log.
platform::FileStatus refuse_unusable_side_files(const std::string& data_path, const os::File& index);

}  // namespace kestrilo::indexed
