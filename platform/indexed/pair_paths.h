// The names of the files that belong to a pair, all made from the data
// file's name by one rule: the extension replaced (appended when there is
// none), in lower case when the data file's extension is lower case.
#pragma once

#include <string>
#include <string_view>

namespace kestrilo::indexed {

// `data_path` with the extension `upper_extension` ("IDX"); `hidden` puts a
// dot before the file's name, for the files beside the pair that are not
// part of it (the coordination region, the record sums).
std::string companion_path_for(const std::string& data_path, std::string_view upper_extension, bool hidden);

}  // namespace kestrilo::indexed
