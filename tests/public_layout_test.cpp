// The copybook (include/kestrilo.cpy), the C header (include/kestrilo.h) and
// the library's own field tables describe one layout: every field at the
// same offset with the same length, every return code and function code the
// same. The copybook is read as a COBOL compiler lays it out: levels, PIC
// sizes, 4-byte binary items, FILLER, 88-level values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "entry/dispatch.h"
#include "entry/session_id.h"
#include "entry/work_config.h"
#include "kestrilo.h"
#include "kestrilo_cpy_text.h"  // kCopybookText: include/kestrilo.cpy, embedded at configure time
#include "request/link_data.h"
#include "request/parameter_record.h"
#include "state/state_file.h"

namespace kestrilo {
namespace {

// --- a reader for the copybook's subset of COBOL data descriptions ------------

enum class Usage { kDisplay, kBinary4 };

// One entry of the copybook. Reading the entry fills in everything but a data item's offset and a
// group's length, which come once all entries are known.
struct Item {
  int level = 0;
  std::string name;  // upper case; "FILLER" for unnamed items
  std::size_t offset = 0;
  std::size_t length = 0;
  Usage usage = Usage::kDisplay;
  // Stays 0 for groups and binary items, so a check for 'X' or '9' fails on them.
  char picture_class = 0;  // 'X' or '9' for elementary display items
  bool group = false;
  std::vector<std::string> values;  // of an 88-level: literals, "a THRU b" kept as "a", "THRU", "b"
  std::string condition_of;          // of an 88-level: the item it belongs to
};

// error is empty after a full read. If it is set, items holds just the entries before the bad one,
// with offsets still 0.
struct Layout {
  std::vector<Item> items;
  std::string error;

  // Gives the first item of that name, which matters for FILLER, a name that many entries may
  // share. The pointer leads into items and holds as long as the vector is unchanged.
  const Item* find(const std::string& name) const {
    for (const Item& i : items)
      if (i.name == name) return &i;
    return nullptr;
  }
};

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Source text without comments: a '*' in column 7 makes a comment line,
// "*>" starts a comment that runs to the line's end; columns 8 to 72 hold
// the entries.
std::string entry_text(const std::string& source) {
  std::istringstream in(source);
  std::string line;
  std::string out;
  while (std::getline(in, line)) {
    if (line.size() > 6 && line[6] == '*') continue;
    if (const std::size_t c = line.find("*>"); c != std::string::npos) line.erase(c);
    // Cutting the tail first keeps the column numbers right: the first 72 characters remain, and
    // substr(7) below then leaves columns 8 to 72, at most 65 characters.
    if (line.size() > 72) line.erase(72);
    out += line.size() > 7 ? line.substr(7) : "";
    // Keeps the last word of one line apart from the first word of the next.
    out += ' ';
  }
  return out;
}

// Words and quoted literals; a period that ends an entry becomes its own token.
std::vector<std::string> tokens(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (std::isspace(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    if (text[i] == '"') {
      const std::size_t end = text.find('"', i + 1);
      // The quotes stay on the literal, and blanks inside it do not split it. Later steps tell a
      // literal from a word by the leading quote, and unquoted() takes the quotes off.
      out.push_back(text.substr(i, end - i + 1));
      i = end + 1;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    std::string word = text.substr(i, end - i);
    // X(3). becomes the two tokens X(3) and a period. A period standing alone, as after a quoted
    // literal, has size 1 and goes out unchanged.
    const bool ends_entry = word.size() > 1 && word.back() == '.';
    if (ends_entry) word.pop_back();
    out.push_back(word == "." ? "." : word);
    if (ends_entry) out.push_back(".");
    i = end;
  }
  return out;
}

// PIC X(30), 9(9), XX, 9: the number of characters and their class.
std::optional<std::pair<std::size_t, char>> picture_size(const std::string& pic) {
  // Sums the characters symbol by symbol: XX counts 1 + 1 = 2, X(30) counts 30. Other symbols,
  // such as S or V, and a mix of X and 9 give nullopt, which the caller reports as unreadable.
  std::size_t size = 0;
  char cls = 0;
  for (std::size_t i = 0; i < pic.size(); ++i) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(pic[i])));
    if (c != 'X' && c != '9') return std::nullopt;
    if (cls != 0 && cls != c) return std::nullopt;
    cls = c;
    std::size_t count = 1;
    if (i + 1 < pic.size() && pic[i + 1] == '(') {
      const std::size_t close = pic.find(')', i);
      // For X(30), i is 0 and close is 4, so two characters from position 2 are read: 30. Setting
      // i to close lets the loop go on behind the parenthesis.
      count = std::stoul(pic.substr(i + 2, close - i - 2));
      i = close;
    }
    size += count;
  }
  if (size == 0) return std::nullopt;
  return std::make_pair(size, cls);
}

// Lays the entries out: elementary items take their size in order, a group
// spans its subordinate items.
Layout read_layout(const std::string& source) {
  // Works in two passes. The first turns the tokens into items, one per entry; the second walks
  // the items in order and assigns offsets, since a group's length is known only when its last
  // subordinate has been placed.
  Layout layout;
  const std::vector<std::string> t = tokens(entry_text(source));
  std::size_t i = 0;
  // The latest item that is not an 88-level; the conditions that follow attach to it.
  std::string last_data_item;
  while (i < t.size()) {
    Item item;
    item.level = std::stoi(t[i++]);
    item.name = "FILLER";
    // Without a name, as in 05 PIC X., the next token is already a clause and the item stays
    // FILLER.
    if (i < t.size() && t[i] != "." && t[i] != "PIC" && t[i] != "USAGE" && t[i] != "VALUE")
      item.name = upper(t[i++]);
    bool has_picture = false;
    while (i < t.size() && t[i] != ".") {
      // Kept beside the upper-case form because a quoted value has to keep its spelling: it is
      // later compared with the header's text.
      const std::string written = t[i++];
      const std::string word = upper(written);
      if (word == "PIC" || word == "PICTURE") {
        if (i < t.size() && upper(t[i]) == "IS") ++i;
        const auto size = picture_size(t[i++]);
        if (!size) {
          layout.error = "unreadable picture of " + item.name;
          return layout;
        }
        item.length = size->first;
        item.picture_class = size->second;
        has_picture = true;
      } else if (word == "USAGE" || word == "IS") {
      } else if (word == "BINARY-LONG") {
        // Signed or unsigned, the item takes 4 bytes, so the word that says which is skipped.
        item.usage = Usage::kBinary4;
        item.length = 4;
        if (i < t.size() && (upper(t[i]) == "UNSIGNED" || upper(t[i]) == "SIGNED")) ++i;
      } else if (word == "VALUE" || word == "VALUES" || word == "ARE") {
      } else if (item.level == 88) {
        item.values.push_back(written.front() == '"' ? written : word);
      } else {
        layout.error = "unknown clause " + word + " of " + item.name;
        return layout;
      }
    }
    ++i;  // the period
    if (item.level == 88) {
      // last_data_item is left alone here, so several conditions in a row belong to the same item.
      item.condition_of = last_data_item;
    } else {
      last_data_item = item.name;
      item.group = !has_picture && item.usage == Usage::kDisplay;
    }
    layout.items.push_back(item);
  }
  // Offsets in order; a group's length is what its subordinates take.
  std::size_t offset = 0;
  // Groups whose end has not been reached, the innermost last.
  std::vector<std::size_t> open_groups;  // indexes into items
  auto close_groups_to = [&](int level) {
    // An item ends the open groups at its own level or deeper. In the reader's test, level 05 D
    // arrives at offset 9 and closes G, which began at 3 and so gets length 6, while REC at level
    // 01 stays open.
    while (!open_groups.empty() && layout.items[open_groups.back()].level >= level) {
      Item& g = layout.items[open_groups.back()];
      g.length = offset - g.offset;
      open_groups.pop_back();
    }
  };
  for (std::size_t k = 0; k < layout.items.size(); ++k) {
    Item& item = layout.items[k];
    // Conditions take no storage; they must neither move the offset nor close a group.
    if (item.level == 88) continue;
    close_groups_to(item.level);
    // A group and its first subordinate share an offset, because only elementary items move it on.
    item.offset = offset;
    if (item.group) {
      open_groups.push_back(k);
    } else {
      offset += item.length;
    }
  }
  // Lower than COBOL's lowest level, 01, so the groups still open at the end get their lengths
  // too, the record itself among them.
  close_groups_to(0);
  return layout;
}

// The pointers lead into the given layout, which must outlive the result.
std::vector<const Item*> conditions_of(const Layout& layout, const std::string& name) {
  std::vector<const Item*> out;
  for (const Item& i : layout.items)
    if (i.level == 88 && i.condition_of == name) out.push_back(&i);
  return out;
}

std::string unquoted(const std::string& literal) {
  return literal.size() >= 2 && literal.front() == '"' ? literal.substr(1, literal.size() - 2) : literal;
}

// Read once, on the first call, and kept to the end of the program, so the pointers the tests take
// into it stay valid.
const Layout& copybook() {
  static const Layout layout = read_layout(kCopybookText);
  return layout;
}

// --- the reader itself -------------------------------------------------------------

TEST(PublicLayoutReader, LaysOutLevelsPicturesBinaryItemsAndConditions) {
  const Layout l = read_layout(
      "       01  REC.\n"
      "      * a comment line\n"
      "           05  A        PIC X(3).  *> a comment\n"
      "           05  G.\n"
      "               10  FILLER  PIC XX.\n"
      "               10  N    USAGE BINARY-LONG UNSIGNED.\n"
      "                   88  N-SMALL  VALUE 1 THRU 3.\n"
      "           05  D        PIC 9(6).\n"
      "               88  D-ZERO VALUE \"000000\".\n");
  ASSERT_EQ(l.error, "");
  struct Expect {
    const char* name;
    std::size_t offset, length;
  };
  // A takes 3 bytes, FILLER 2, N 4 and D 6, which makes 15 for REC. N starts at 3 + 2 = 5, and G
  // covers FILLER and N, 6 bytes from offset 3.
  for (const Expect& e : {Expect{"REC", 0, 15}, Expect{"A", 0, 3}, Expect{"G", 3, 6}, Expect{"N", 5, 4},
                          Expect{"D", 9, 6}}) {
    const Item* i = l.find(e.name);
    ASSERT_NE(i, nullptr) << e.name;
    EXPECT_EQ(i->offset, e.offset) << e.name;
    EXPECT_EQ(i->length, e.length) << e.name;
  }
  EXPECT_EQ(l.find("N")->usage, Usage::kBinary4);
  const auto n = conditions_of(l, "N");
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0]->values, (std::vector<std::string>{"1", "THRU", "3"}));
  ASSERT_EQ(conditions_of(l, "D").size(), 1u);
}

// --- the three descriptions agree ------------------------------------------------------

enum class Kind { kText, kDigits, kBinary, kGroup };

// One field in its three descriptions. The copybook's is looked up by cobol_name; the header's and
// the library's numbers are stored here, counted from the start of the record or of the link data,
// whichever the table is for.
struct FieldRow {
  const char* cobol_name;
  std::size_t header_offset;
  std::size_t header_length;
  bytes::Field library;
  Kind kind;
};

// Catches what offsets and lengths cannot: an item of PIC X(4) takes the same room as a binary
// number.
void expect_kind(const Item& item, Kind kind) {
  switch (kind) {
    case Kind::kText: EXPECT_EQ(item.picture_class, 'X') << item.name; break;
    case Kind::kDigits: EXPECT_EQ(item.picture_class, '9') << item.name; break;
    case Kind::kBinary: EXPECT_EQ(item.usage, Usage::kBinary4) << item.name; break;
    case Kind::kGroup: EXPECT_TRUE(item.group) << item.name; break;
  }
}

// Builds the header's names by pasting: FIRST_ADDRESS becomes KESTRILO_PARAM_FIRST_ADDRESS_OFFSET
// and KESTRILO_PARAM_FIRST_ADDRESS_LENGTH. A macro or library field that does not exist stops the
// build.
#define PARAM_ROW(cobol, macro, field, kind) \
  FieldRow { cobol, KESTRILO_PARAM_##macro##_OFFSET, KESTRILO_PARAM_##macro##_LENGTH, param::field, kind }
#define LINK_ROW(cobol, macro, field, kind) \
  FieldRow { cobol, KESTRILO_LINK_##macro##_OFFSET, KESTRILO_LINK_##macro##_LENGTH, link::field, kind }

// Every field of the parameter record's table (entry/parameter_record.h).
const FieldRow kParameterFields[] = {
    PARAM_ROW("KP-FUNCTION-CODE", FUNCTION_CODE, kFunctionCode, Kind::kText),
    PARAM_ROW("KP-SESSION-ID", SESSION_ID, kSessionId, Kind::kText),
    PARAM_ROW("KP-RETURN-CODE", RETURN_CODE, kReturnCode, Kind::kBinary),
    PARAM_ROW("KP-DATA-AREA", DATA_AREA, kDataArea, Kind::kGroup),
    PARAM_ROW("LINK-DATA", LINK_DATA, kLinkData, Kind::kGroup),
    PARAM_ROW("KP-DATA-AREA-TAIL", DATA_AREA_TAIL, kDataAreaTail, Kind::kText),
    PARAM_ROW("KP-FIRST-ADDRESS", FIRST_ADDRESS, kFirstBlockAddress, Kind::kBinary),
    PARAM_ROW("KP-FIRST-HANDLE", FIRST_HANDLE, kFirstBlockHandle, Kind::kBinary),
    PARAM_ROW("KP-SECOND-ADDRESS", SECOND_ADDRESS, kSecondBlockAddress, Kind::kBinary),
    PARAM_ROW("KP-SECOND-HANDLE", SECOND_HANDLE, kSecondBlockHandle, Kind::kBinary),
    PARAM_ROW("KP-ERROR-NUMBER", ERROR_NUMBER, kErrorNumber, Kind::kBinary),
    PARAM_ROW("KP-STATUS-TEXT", STATUS_TEXT, kStatusText, Kind::kText),
};

// Every field of the link data's table (state/link_data.h), offsets from the
// start of the link data.
const FieldRow kLinkFields[] = {
    LINK_ROW("LINK-MESSAGE", MESSAGE, kMessage, Kind::kGroup),
    LINK_ROW("LINK-NEW-SESSION", NEW_SESSION, kNewSessionRequest, Kind::kText),
    LINK_ROW("LINK-ALT-OWNER", ALT_OWNER, kAltOwner, Kind::kText),
    LINK_ROW("LINK-OWNER-DIGIT", OWNER_DIGIT, kOwnerDigit, Kind::kDigits),
    LINK_ROW("LINK-OWNER-TYPE", OWNER_TYPE, kOwnerType, Kind::kText),
    LINK_ROW("LINK-T-SESSION", T_SESSION, kTSession, Kind::kText),
    LINK_ROW("LINK-ERROR", ERROR, kError, Kind::kBinary),
    LINK_ROW("LINK-BLOCKS-SAVED", BLOCKS_SAVED, kBlocksSaved, Kind::kText),
    LINK_ROW("LINK-KAZSTD-ADDRESS", KAZSTD_ADDRESS, kKazstdAddress, Kind::kBinary),
    LINK_ROW("LINK-KAZSTD-LENGTH", KAZSTD_LENGTH, kKazstdLength, Kind::kBinary),
    LINK_ROW("LINK-TRACE-MARKER", TRACE_MARKER, kTraceMarker, Kind::kText),
    LINK_ROW("LINK-KAZST2-ADDRESS", KAZST2_ADDRESS, kKazst2Address, Kind::kBinary),
    LINK_ROW("LINK-B-INDICATOR", B_INDICATOR, kBIndicator, Kind::kText),
    LINK_ROW("LINK-CLASS", CLASS, kClass, Kind::kText),
    LINK_ROW("LINK-OWNER", OWNER, kOwner, Kind::kText),
    LINK_ROW("LINK-SESSION-LIMIT", SESSION_LIMIT, kSessionLimit, Kind::kDigits),
    LINK_ROW("LINK-IDLE-MINUTES", IDLE_MINUTES, kIdleMinutes, Kind::kDigits),
    LINK_ROW("LINK-CLASS-OVERRIDE", CLASS_OVERRIDE, kClassOverride, Kind::kText),
    LINK_ROW("LINK-G-INDICATOR", G_INDICATOR, kGIndicator, Kind::kText),
    LINK_ROW("LINK-REJECT-NEW", REJECT_NEW, kRejectNew, Kind::kText),
};

TEST(PublicLayout, CopybookReads) { EXPECT_EQ(copybook().error, ""); }

TEST(PublicLayout, RecordAndLinkDataSizes) {
  const Item* record = copybook().find("KESTRILO-PARAMETERS");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->offset, 0u);
  EXPECT_EQ(record->length, param::kSize);
  EXPECT_EQ(std::size_t{KESTRILO_PARAMETER_RECORD_SIZE}, param::kSize);
  // The header gives the link data's length twice, as a length of its own and as a field of the
  // record; both have to equal the library's.
  EXPECT_EQ(std::size_t{KESTRILO_LINK_DATA_LENGTH}, link::kLength);
  EXPECT_EQ(std::size_t{KESTRILO_PARAM_LINK_DATA_LENGTH}, link::kLength);
  EXPECT_EQ(std::size_t{KESTRILO_BLOCK_LENGTH}, param::kDataArea.length);
}

// base is where the table's offsets start in the copybook's record: 0 for the parameter record,
// the offset of LINK-DATA for the link fields. A failed ASSERT leaves only this function, so the
// remaining rows are still checked.
void expect_row(const FieldRow& row, std::size_t base) {
  SCOPED_TRACE(row.cobol_name);
  const Item* item = copybook().find(row.cobol_name);
  ASSERT_NE(item, nullptr);
  // Offsets are unsigned, so an item before base would wrap round to a huge number in the
  // subtraction.
  ASSERT_GE(item->offset, base);
  EXPECT_EQ(item->offset - base, row.library.offset);
  EXPECT_EQ(item->length, row.library.length);
  // Copybook and header are each compared with the library, which makes them agree with each other
  // as well.
  EXPECT_EQ(row.header_offset, row.library.offset);
  EXPECT_EQ(row.header_length, row.library.length);
  expect_kind(*item, row.kind);
}

TEST(PublicLayout, ParameterRecordFieldsAgree) {
  for (const FieldRow& row : kParameterFields) expect_row(row, 0);
}

TEST(PublicLayout, LinkDataFieldsAgree) {
  const Item* link = copybook().find("LINK-DATA");
  ASSERT_NE(link, nullptr);
  for (const FieldRow& row : kLinkFields) expect_row(row, link->offset);
}

// The library's own table of the whole link data: each of its fields stands
// in the copybook under the same name, offset and length.
TEST(PublicLayout, TheLibrarysLinkDataLayoutIsTheCopybooks) {
  const Item* link_data = copybook().find("LINK-DATA");
  ASSERT_NE(link_data, nullptr);
  for (const link::LayoutEntry& e : link::kLayout) {
    if (e.name == nullptr) continue;  // the host's bytes
    SCOPED_TRACE(e.name);
    const Item* item = copybook().find(e.name);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->offset - link_data->offset, e.field.offset);
    EXPECT_EQ(item->length, e.field.length);
  }
}

// Nothing in the copybook goes unchecked: every named data item is a field
// of one of the two tables (or the record itself).
TEST(PublicLayout, EveryNamedCopybookItemIsAKnownField) {
  // Runs in the opposite direction to the row tests, which start from the tables and would not
  // notice an extra copybook item. A named field added to the copybook needs a row in one of the
  // tables.
  for (const Item& item : copybook().items) {
    if (item.level == 88 || item.name == "FILLER" || item.name == "KESTRILO-PARAMETERS") continue;
    const auto named = [&](const FieldRow& row) { return item.name == row.cobol_name; };
    EXPECT_TRUE(std::any_of(std::begin(kParameterFields), std::end(kParameterFields), named) ||
                std::any_of(std::begin(kLinkFields), std::end(kLinkFields), named))
        << item.name << " is in the copybook but in neither field table";
  }
}

// The library's own answers, where it names them.
struct CodeRow {
  const char* cobol_name;
  int header_value;
  int library_value;
};

const CodeRow kReturnCodes[] = {
    {"KP-RC-OK", KESTRILO_RC_OK, 0},
    {"KP-RC-REFUSED-OVER-LIMIT", KESTRILO_RC_REFUSED_OVER_LIMIT, 1},
    {"KP-RC-REFUSED-STILL-OVER", KESTRILO_RC_REFUSED_STILL_OVER, 2},
    {"KP-RC-REFUSED-EXCLUSIVE", KESTRILO_RC_REFUSED_EXCLUSIVE, 3},
    {"KP-RC-NO-SESSION-ID", KESTRILO_RC_NO_SESSION_ID, session::kErrNoIdentifier},
    {"KP-RC-NO-MEMORY", KESTRILO_RC_NO_MEMORY, state::kErrSecondBlockAlloc},
    {"KP-RC-NO-WORK-CONFIG", KESTRILO_RC_NO_WORK_CONFIG, config::kErrNoWorkConfig},
    {"KP-RC-OPEN-FAILED", KESTRILO_RC_OPEN_FAILED, state::kErrOpen},
    {"KP-RC-BLOCK-REWRITE-FAILED", KESTRILO_RC_BLOCK_REWRITE_FAILED, state::kErrBlockRewrite},
    {"KP-RC-WRITE-FAILED", KESTRILO_RC_WRITE_FAILED, state::kErrWrite},
    {"KP-RC-READ-FAILED", KESTRILO_RC_READ_FAILED, state::kErrRead},
    {"KP-RC-DELETE-FAILED", KESTRILO_RC_DELETE_FAILED, state::kErrDelete},
    {"KP-RC-LINK-REWRITE-FAILED", KESTRILO_RC_LINK_REWRITE_FAILED, state::kErrLinkRewrite},
    {"KP-RC-BLOCK-NOT-READABLE", KESTRILO_RC_BLOCK_NOT_READABLE, state::kErrCallerMemory},
};

TEST(PublicLayout, ReturnCodesAgree) {
  const auto conditions = conditions_of(copybook(), "KP-RETURN-CODE");
  std::size_t single_values = 0;
  for (const Item* c : conditions) {
    if (c->values.size() != 1) continue;  // KP-RC-REFUSED: 1 THRU 3
    ++single_values;
    const auto row = std::find_if(std::begin(kReturnCodes), std::end(kReturnCodes),
                                  [&](const CodeRow& r) { return c->name == r.cobol_name; });
    ASSERT_NE(row, std::end(kReturnCodes)) << c->name << " is not a known return code";
    EXPECT_EQ(std::stoi(c->values[0]), row->header_value) << c->name;
    EXPECT_EQ(row->header_value, row->library_value) << c->name;
  }
  // The loop shows that every single-valued condition has a row; as the names are distinct, the
  // equal count then shows that no row lacks its condition.
  EXPECT_EQ(single_values, std::size(kReturnCodes));
  const Item* refused = copybook().find("KP-RC-REFUSED");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->values, (std::vector<std::string>{"1", "THRU", "3"}));
}

// Gives the code the shape of the record's field: lower case, filled with blanks to the field's
// length and cut there if longer.
std::vector<std::uint8_t> padded_lower(const std::string& code) {
  std::vector<std::uint8_t> out(param::kFunctionCode.length, ' ');
  for (std::size_t i = 0; i < code.size() && i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(std::tolower(static_cast<unsigned char>(code[i])));
  return out;
}

TEST(PublicLayout, FunctionCodesRunTheirOperations) {
  struct Row {
    const char* cobol_name;
    const char* header_code;
    dispatch::Operation operation;
  };
  const Row rows[] = {
      {"KP-FN-GETSESSIONID", KESTRILO_FN_GETSESSIONID, dispatch::Operation::kGetSessionId},
      {"KP-FN-SETVORTANDATA", KESTRILO_FN_SETVORTANDATA, dispatch::Operation::kSetStateData},
      {"KP-FN-GETKAZSTD", KESTRILO_FN_GETKAZSTD, dispatch::Operation::kGetStateBlocks},
      {"KP-FN-GETLINKDATA", KESTRILO_FN_GETLINKDATA, dispatch::Operation::kGetLinkData},
      {"KP-FN-SETVORTANDATALAST", KESTRILO_FN_SETVORTANDATALAST, dispatch::Operation::kSetLastState},
      {"KP-FN-CANCELSESSION", KESTRILO_FN_CANCELSESSION, dispatch::Operation::kCancelSession},
  };
  const auto conditions = conditions_of(copybook(), "KP-FUNCTION-CODE");
  // With each row found by name below, the equal count leaves no room for a function code that the
  // table lacks.
  EXPECT_EQ(conditions.size(), std::size(rows));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cobol_name);
    EXPECT_EQ(dispatch::find_operation(padded_lower(row.header_code).data()), row.operation);
    const Item* c = copybook().find(row.cobol_name);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->condition_of, "KP-FUNCTION-CODE");
    ASSERT_FALSE(c->values.empty());
    // SET ... TO TRUE moves the first value: the code as the header spells it.
    EXPECT_EQ(unquoted(c->values[0]), row.header_code);
    // A condition may list further spellings; each has to lead to the same operation as the first.
    for (const std::string& v : c->values)
      EXPECT_EQ(dispatch::find_operation(padded_lower(unquoted(v)).data()), row.operation) << v;
  }
}

// The header's helpers read and write the record as the library does.
TEST(PublicLayout, HeaderHelpersMatchTheLibrarysNumbersAndText) {
  // The record starts full of x, so a byte written outside its field can be told from one left
  // alone.
  std::vector<std::uint8_t> record(param::kSize, 'x');
  const param::ParameterRecord pr(record.data());
  // Four different bytes with the top bit set: a wrong byte order or a sign extension would change
  // the number.
  kestrilo_put_u32(record.data(), KESTRILO_PARAM_FIRST_ADDRESS_OFFSET, 0x89ABCDEFu);
  EXPECT_EQ(pr.number(param::kFirstBlockAddress), 0x89ABCDEFu);
  // The other way round: the library writes and the header's helper reads.
  pr.set_return_code(8020);
  EXPECT_EQ(kestrilo_get_u32(record.data(), KESTRILO_PARAM_RETURN_CODE_OFFSET), 8020u);
  kestrilo_put_text(record.data(), KESTRILO_PARAM_FUNCTION_CODE_OFFSET, KESTRILO_PARAM_FUNCTION_CODE_LENGTH,
                    KESTRILO_FN_GETKAZSTD);
  EXPECT_EQ(dispatch::find_operation(pr.at(param::kFunctionCode)), dispatch::Operation::kGetStateBlocks);
  EXPECT_EQ(record[KESTRILO_PARAM_SESSION_ID_OFFSET], 'x');  // nothing past the field
}

}  // namespace
}  // namespace kestrilo
