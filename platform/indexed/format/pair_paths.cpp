/*
 * Derives the names of the files that belong to a data file and checks whether the side files may
 * be used. companion_path_for() keeps the directory and stem and replaces the extension; the index
 * path and the hidden side file paths both come from it. refuse_unusable_side_files() tests these
 * paths against rules read from the open index file.
 */
#include "platform/indexed/format/pair_paths.h"

#include <algorithm>

#include "platform/indexed/format/fault.h"

namespace kestrilo::indexed {

namespace {

// An extension of lower-case letters (digits and signs allowed) keeps its case.
bool lower_case(std::string_view ext) {
  return std::none_of(ext.begin(), ext.end(), [](char c) { return c >= 'A' && c <= 'Z'; }) &&
         std::any_of(ext.begin(), ext.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

std::string companion_path_for(const std::string& data_path, std::string_view upper_extension, bool hidden) {
  const std::size_t sep = data_path.find_last_of("/\\");
  const std::size_t name = sep == std::string::npos ? 0 : sep + 1;
  const std::size_t dot = data_path.find_last_of('.');
  // A dot in a directory name does not count. A leading dot starts an extension for the index
  // file, but belongs to the stem of a hidden file.
  const bool has_ext = dot != std::string::npos && dot >= name && (dot > name || !hidden);
  std::string ext(upper_extension);
  // Lower case needs a letter and no capital: "state.dat" gives "state.idx", while "State.Dat"
  // gives "State.IDX".
  if (has_ext && lower_case(std::string_view(data_path).substr(dot + 1)))
    std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return static_cast<char>(c - 'A' + 'a'); });
  const std::string_view whole(data_path);
  const std::string_view file_stem = whole.substr(name, (has_ext ? dot : whole.size()) - name);
  std::string out(whole.substr(0, name));
  if (hidden) out += '.';
  out += file_stem;
  out += '.';
  out += ext;
  return out;
}

std::string index_path_for(const std::string& data_path) { return companion_path_for(data_path, "IDX", false); }

}  // namespace kestrilo::indexed

namespace kestrilo::indexed {

os::BesideRules beside_rules_of(const os::File& index) {
  os::BesideRules rules;
  // When the rules can't be read, the current user counts as the owner of the pair.
  if (index.beside_rules(rules) != os::IoResult::kOk) rules.pair_owner = os::current_user();
  return rules;
}

platform::FileStatus refuse_unusable_side_files(const std::string& data_path, const os::File& index) {
  const os::BesideRules rules = beside_rules_of(index);
  for (const std::string_view ext : {kRegionExtension, kSumsExtension, kLogExtension}) {
    const std::string path = companion_path_for(data_path, ext, true);
    const os::SideFileRefusal why = os::side_file_refusal(path.c_str(), rules);
    // The first refused file ends the check, and its name goes into the message without the
    // directory.
    if (why != os::SideFileRefusal::kNotRefused)
      return failed(std::string(file_name_of(path)) + ": " + os::refusal_text(why) + ", not used beside the pair",
                    platform::st::kNotPermitted);
  }
  return platform::st::kSuccess;
}

}  // namespace kestrilo::indexed
