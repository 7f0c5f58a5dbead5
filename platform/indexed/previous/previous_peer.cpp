// A user of an indexed pair built from the previous release's engine (the
// one that knows only the byte-range locks), for the test of mixed builds on
// one pair (indexed_mixed_builds_test.cpp). scripts/build-previous-peer
// compiles this file against that release's sources; it uses only what both
// releases offer.
//
// Reads commands from standard input, one a line, and answers each with one
// line: "open" (for update), "open-region" (for update, meeting the other
// users in the pair's region file where that release has one: "no region"
// otherwise), "write N", "rewrite N V", "read N V" (answers
// "same" or "differs" after the status), "close", "quit". A status is printed
// as its two characters, "9/n" for a status whose first character is 9.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/indexed/indexed_file.h"

namespace {

using namespace kestrilo;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kStateRecord = 25123;

// The state file's four keys, as the tests' state_spec() gives them.
indexed::FileSpec state_spec() {
  using platform::KeyComponent;
  using platform::KeyDefinition;
  KeyDefinition k0{{KeyComponent{0, 65}}, true, false, 0};
  KeyDefinition k1{{{42, 1}, {43, 20}, {36, 6}, {0, 36}}, false, false, 0};
  KeyDefinition k2{{{81, 8}, {0, 36}, {36, 6}}, false, false, 0};
  KeyDefinition k3{{{42, 1}, {43, 20}, {63, 1}, {64, 1}, {36, 6}, {0, 36}}, false, false, 0};
  return indexed::FileSpec{kStateRecord, kStateRecord, {k0, k1, k2, k3}};
}

// The tests' make_record().
Bytes make_record(std::uint32_t n, std::uint32_t version) {
  Bytes r(kStateRecord, ' ');
  char buf[64];
  std::snprintf(buf, sizeof buf, "%032X    ", n * 2654435761u);
  std::memcpy(r.data(), buf, 36);
  static const char* kinds[] = {"KAZST2", "KAZSTD", "LINK  "};
  std::memcpy(r.data() + 36, kinds[n % 3], 6);
  r[42] = static_cast<std::uint8_t>('A' + n % 3);
  std::snprintf(buf, sizeof buf, "OWNER%015u", n * 7 % 1000);
  std::memcpy(r.data() + 43, buf, 20);
  r[63] = '1';
  r[64] = '0';
  std::snprintf(buf, sizeof buf, "%08u", 20260000 + (n + version * 13) % 97);
  std::memcpy(r.data() + 81, buf, 8);
  std::snprintf(buf, sizeof buf, "body %u v%u", n, version);
  std::memcpy(r.data() + 97, buf, std::strlen(buf));
  r[kStateRecord - 1] = static_cast<std::uint8_t>(version);
  return r;
}

std::string text_of(platform::FileStatus s) {
  if (s.first == '9') return "9/" + std::to_string(static_cast<unsigned>(s.second));
  return std::string{static_cast<char>(s.first), static_cast<char>(s.second)};
}

// A release with region mode has OpenOptions::shared_region.
template <class Options>
auto ask_for_region(Options& o, int) -> decltype(o.shared_region = true, bool()) {
  o.shared_region = true;
  return true;
}
template <class Options>
bool ask_for_region(Options&, long) {
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: previous_peer DATA-FILE\n");
    return 2;
  }
  const std::string path = argv[1];
  std::unique_ptr<indexed::IndexedFile> file;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    std::uint32_t n = 0, v = 0;
    in >> command >> n >> v;
    std::string answer;
    if (command == "open") {
      answer = text_of(indexed::IndexedFile::open(path, indexed::OpenMode::kUpdate, state_spec(),
                                                  indexed::OpenOptions{}, file));
    } else if (command == "open-region") {
      indexed::OpenOptions options{};
      answer = ask_for_region(options, 0) ? text_of(indexed::IndexedFile::open(path, indexed::OpenMode::kUpdate,
                                                                               state_spec(), options, file))
                                          : "no region";
    } else if (command == "close") {
      answer = file ? text_of(file->close()) : "no open";
      file.reset();
    } else if (command == "quit") {
      break;
    } else if (!file) {
      answer = "no open";
    } else if (command == "write") {
      answer = text_of(file->write(make_record(n, 0)));
    } else if (command == "rewrite") {
      answer = text_of(file->rewrite(make_record(n, v)));
    } else if (command == "read") {
      Bytes r = make_record(n, v);
      const platform::FileStatus s = file->read(0, r);
      answer = text_of(s) + (s.first == '0' ? (r == make_record(n, v) ? " same" : " differs") : "");
    } else {
      answer = "unknown";
    }
    std::cout << answer << std::endl;
  }
  return 0;
}
