// sessions and show: the stored sessions, and one session's records with
// the link-data fields that the library reads and writes decoded by name.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "platform/fcd/bytes.h"
#include "platform/runtime/runtime.h"
#include "request/link_data.h"
#include "state/state_record.h"
#include "tools/kestrilo/output.h"

namespace kestrilo::tool {

namespace rec = state::rec;

namespace {

// A 16-character stamp is cut into eight characters of date and eight of time, so
// "2024013112304500" gives stamp_text "20240131" and "12304500". A string of another length comes
// back unchanged, which also keeps substr(8) from throwing on a short one.
std::string stamp16(const std::string& s) { return s.size() == 16 ? stamp_text(s.substr(0, 8), s.substr(8)) : s; }

// The filters combine with "and": the first one that is set and does not hold rejects the session,
// and one that is not set is skipped.
bool passes(const SessionSummary& s, const SessionFilter& f) {
  if (f.owner && s.owner != *f.owner) return false;
  // A class filter that is not exactly one character matches no session. The size is tested first,
  // so [0] is not read from an empty string.
  if (f.cls && (f.cls->size() != 1 || s.cls != (*f.cls)[0])) return false;
  // The bound itself is excluded: with idle_over at 30, a session idle for 30 minutes is dropped
  // and one idle for 31 stays.
  if (f.idle_over && s.idle_minutes <= *f.idle_over) return false;
  if (f.incomplete && s.complete()) return false;
  return true;
}

std::string kinds(const SessionSummary& s) {
  // The result is 18 characters wide whichever records exist, because dashes stand in for a
  // missing one: a session with only the link record gives "LINK ------ ------". The RECORDS
  // column of cmd_sessions counts on this width.
  return std::string(s.link ? "LINK " : "---- ") + (s.kazstd ? "KAZSTD " : "------ ") + (s.kazst2 ? "KAZST2" : "------");
}

// The link-data fields that hold 4-byte little-endian numbers.
bool numeric_field(const bytes::Field& f) {
  // Fields are matched by offset alone, and both the text and the JSON output of cmd_show ask
  // here. A number in the layout that is left out of this list is shown as text.
  for (const bytes::Field& n : {link::kError, link::kKazstdAddress, link::kKazstdLength, link::kKazst2Address})
    if (n.offset == f.offset) return true;
  return false;
}

// Field offsets count from the start of the record's data part, so link_data must point there and
// not at the start of the record.
std::string field_value(const std::uint8_t* link_data, const bytes::Field& f) {
  if (numeric_field(f)) return std::to_string(bytes::get_le32(link_data, f.offset));
  return printable(link_data + f.offset, f.length);
}

std::string kind_of(const std::vector<std::uint8_t>& r) { return std::string(bytes::text(r.data(), rec::kKind)); }

// Each output line holds the offset in hex, up to 16 bytes in hex and the same bytes as text. With
// n at 0 nothing is printed.
void hex_dump(std::ostream& out, const std::uint8_t* p, std::size_t n) {
  std::string previous;
  bool skipping = false;
  for (std::size_t at = 0; at < n; at += 16) {
    // The last line may be short: 40 bytes give lines of 16, 16 and 8. Each missing byte is filled
    // with three blanks, so the text column stays aligned.
    const std::size_t len = std::min<std::size_t>(16, n - at);
    std::ostringstream line;
    for (std::size_t i = 0; i < 16; ++i) {
      // The cast matters because a uint8_t would be streamed as a character. The width holds for
      // one output only and so is set again for each byte.
      if (i < len) line << std::hex << std::setw(2) << std::setfill('0') << static_cast<unsigned>(p[at + i]) << ' ';
      else line << "   ";
    }
    line << ' ';
    for (std::size_t i = 0; i < len; ++i) line << (p[at + i] >= 0x20 && p[at + i] < 0x7F ? static_cast<char>(p[at + i]) : '.');
    // The offset is left out of this string; with it, no two lines would ever compare equal.
    const std::string body = line.str();
    // Runs of equal lines are shown once, as a star.
    if (body == previous && at + 16 < n) {
      // The last line is printed even when it repeats, so the end of the data stays visible. For
      // 64 equal bytes the output is the line at 0, one star for those at 16 and 32, then the line
      // at 48.
      if (!skipping) out << "*\n";
      skipping = true;
      continue;
    }
    skipping = false;
    previous = body;
    char offset[32];
    std::snprintf(offset, sizeof offset, "%08zx  ", at);
    out << offset << body << "\n";
  }
}

}  // namespace

namespace {

// Every record's head, from the table or the pair; 0 when read, else the
// exit code. Records of the pair that fail their check go to `damaged`.
int load_heads(Context& c, Location& l, std::vector<Head>& heads, std::vector<Head>& damaged) {
  // Only the pair can fill `damaged`; on the table it stays as the caller passed it. On both paths
  // a failed open gives kUsage and a failed read gives kProblem.
  if (on_table()) {
    l = table_location();
    Table t;
    if (!open_table(c, t)) return kUsage;
    if (t.read_heads(heads)) return kDone;
    c.err << "kestrilo: the records cannot be read: " << t.error() << "\n";
    return kProblem;
  }
  std::unique_ptr<indexed::IndexedFile> file;
  platform::FileStatus s;
  if (!open_located(c, l, file, s)) return kUsage;
  s = read_heads(*file, heads, {}, &damaged);
  if (s.ok()) return kDone;
  c.err << "kestrilo: the records cannot be read: " << status_with_reason(s) << "\n";
  return kProblem;
}

}  // namespace

std::string damaged_record_name(const Head& h) {
  // The id is read from the very start of the head, so this relies on the session id being the
  // record's first field.
  return std::string(bytes::text(h.data(), rec::kKind)) + " of session " + printable(h.data(), rec::kSessionId.length);
}

// Takes the same two paths as load_heads, for one session, and here too only the pair fills
// `damaged`. A read that succeeds but finds nothing still gives kDone, so the caller has to test
// for empty records.
int load_session(Context& c, Location& l, const std::string& id, std::vector<std::vector<std::uint8_t>>& records,
                 std::vector<Head>* damaged) {
  if (on_table()) {
    l = table_location();
    Table t;
    if (!open_table(c, t)) return kUsage;
    if (t.read_session(id, records)) return kDone;
    c.err << "kestrilo: the session's records cannot be read: " << t.error() << "\n";
    return kProblem;
  }
  std::unique_ptr<indexed::IndexedFile> file;
  platform::FileStatus s;
  if (!open_located(c, l, file, s)) return kUsage;
  s = read_session(*file, id, records, damaged);
  if (s.ok()) return kDone;
  c.err << "kestrilo: the session's records cannot be read: " << status_with_reason(s) << "\n";
  return kProblem;
}

int cmd_sessions(Context& c, const SessionFilter& filter) {
  Location l;
  std::vector<Head> heads, damaged;
  if (const int code = load_heads(c, l, heads, damaged); code != kDone) return code;
  // A session with a damaged record is named apart, not listed as sound.
  std::vector<std::string> damaged_ids;
  for (const Head& h : damaged) {
    const std::string id(bytes::text(h.data(), rec::kSessionId));
    // An id is kept once however many of its records are damaged, so the size of this list counts
    // sessions while `damaged` counts records.
    if (std::find(damaged_ids.begin(), damaged_ids.end(), id) == damaged_ids.end()) damaged_ids.push_back(id);
  }
  // The sound heads of these sessions go too, and before summarise runs. Otherwise a session whose
  // link record is damaged would be listed as merely incomplete.
  std::erase_if(heads, [&](const Head& h) {
    return std::find(damaged_ids.begin(), damaged_ids.end(), std::string(bytes::text(h.data(), rec::kSessionId))) !=
           damaged_ids.end();
  });
  // Damage sets the exit code whatever the filter selects, though the list is still printed.
  const int code = damaged.empty() ? kDone : kProblem;
  // Eight characters each, with no room for a terminator. The clock is read once, so all sessions
  // are measured against the same moment.
  char now_date[8], now_time[8];
  runtime::local_date_time(now_date, now_time);
  std::vector<SessionSummary> all = summarise(heads, now_date, now_time);
  std::vector<SessionSummary> shown;
  std::copy_if(all.begin(), all.end(), std::back_inserter(shown), [&](const SessionSummary& x) { return passes(x, filter); });
  // Oldest update first, compared as text; sessions with equal stamps keep the order summarise
  // gave them.
  std::stable_sort(shown.begin(), shown.end(), [](const SessionSummary& a, const SessionSummary& b) { return a.updated < b.updated; });
  const auto incomplete = std::count_if(shown.begin(), shown.end(), [](const SessionSummary& x) { return !x.complete(); });

  if (c.json) {
    Json j;
    say_which(c, l, &j);
    j["sessions"] = Json::array();
    for (const SessionSummary& x : shown) {
      j["sessions"].push_back({{"id", x.id.substr(0, 32)},
                               {"class", std::string(1, x.cls)},
                               {"owner", x.owner},
                               {"owner_type", std::string(1, x.owner_type)},
                               {"owner_digit", std::string(1, x.owner_digit)},
                               {"records", {{"LINK", x.link}, {"KAZSTD", x.kazstd}, {"KAZST2", x.kazst2}}},
                               {"created", stamp16(x.created)},
                               {"updated", stamp16(x.updated)},
                               {"idle_minutes", x.idle_minutes}});
    }
    // "count" and "incomplete" describe the sessions that passed the filter, while "stored" counts
    // those before filtering. Sessions with a damaged record are in none of the three.
    j["count"] = shown.size();
    j["incomplete"] = incomplete;
    j["stored"] = all.size();
    j["damaged"] = Json::array();
    for (const Head& h : damaged)
      j["damaged"].push_back({{"id", printable(h.data(), 32)}, {"kind", std::string(bytes::text(h.data(), rec::kKind))}});
    emit(c, j);
    return code;
  }
  say_which(c, l, nullptr);
  // The widths must match those of the rows below: 33 is the 32 characters of the id and a space,
  // and "T D " covers the owner type and digit with a space after each.
  c.out << std::left << std::setw(33) << "SESSION" << std::setw(3) << "CL" << std::setw(21) << "OWNER" << "T D "
        << std::setw(19) << "RECORDS" << std::setw(23) << "CREATED" << std::setw(23) << "UPDATED" << "IDLE\n";
  for (const SessionSummary& x : shown) {
    c.out << std::left << std::setw(33) << x.id.substr(0, 32) << std::setw(3) << std::string(1, x.cls) << std::setw(21)
          << x.owner << x.owner_type << ' ' << x.owner_digit << ' ' << std::setw(19)
          << (x.complete() ? kinds(x) : coloured(c, Colour::kYellow, kinds(x))) << std::setw(23) << stamp16(x.created)
          << std::setw(23) << stamp16(x.updated) << x.idle_minutes << "\n";
  }
  c.out << shown.size() << (shown.size() == 1 ? " session" : " sessions") << " (" << incomplete << " incomplete)";
  if (shown.size() != all.size()) c.out << ", " << all.size() << " stored";
  c.out << "\n";
  for (const Head& h : damaged)
    c.out << coloured(c, Colour::kRed, "damaged: " + damaged_record_name(h) + " cannot be read (status 9/041)") << "\n";
  if (!damaged.empty())
    c.out << damaged_ids.size() << (damaged_ids.size() == 1 ? " session" : " sessions")
          << " with a damaged record, not listed above: kestrilo show names the sound records, kestrilo cancel removes "
             "the session\n";
  return code;
}

int cmd_show(Context& c, const ShowOptions& o) {
  const std::optional<std::string> id = session_argument(o.session);
  if (!id) {
    c.err << "kestrilo: a session id is 32 hexadecimal digits: " << o.session << "\n";
    return kUsage;
  }
  std::optional<std::string> block_kind;
  if (o.block) {
    std::string b = *o.block;
    // The unsigned char parameter is needed because toupper is undefined for negative values.
    // Upper case lets the argument be compared with the record kind as stored.
    std::transform(b.begin(), b.end(), b.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    if (b != "KAZSTD" && b != "KAZST2") {
      c.err << "kestrilo: --block takes kazstd or kazst2\n";
      return kUsage;
    }
    // Both option checks come before any record is loaded, so a usage error is reported without
    // opening the store.
    if (!o.out_file) {
      c.err << "kestrilo: --block needs --out FILE\n";
      return kUsage;
    }
    block_kind = b;
  }
  Location l;
  std::vector<std::vector<std::uint8_t>> records;
  std::vector<Head> damaged;
  if (const int code = load_session(c, l, *id, records, &damaged); code != kDone) return code;
  for (const Head& h : damaged)
    c.err << "kestrilo: damaged: " << damaged_record_name(h)
          << " cannot be read (status 9/041); kestrilo cancel removes the session\n";
  const int code = damaged.empty() ? kDone : kProblem;
  // The damage has already been reported above, so the "no records" message is kept for a session
  // with neither sound nor damaged records.
  if (records.empty() && !damaged.empty()) return code;
  if (records.empty()) {
    c.err << "kestrilo: no records of session " << id->substr(0, 32) << "\n";
    return kProblem;
  }
  if (block_kind) {
    const auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return kind_of(r) == *block_kind; });
    if (it == records.end()) {
      c.err << "kestrilo: session " << id->substr(0, 32) << " has no " << *block_kind << " record\n";
      return kProblem;
    }
    // An existing file is overwritten, and binary mode keeps the bytes unchanged on platforms that
    // translate line ends. If the open fails, the write does nothing and the test after it reports
    // the error.
    std::ofstream out(*o.out_file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(it->data() + rec::kData.offset), static_cast<std::streamsize>(rec::kData.length));
    if (!out) {
      c.err << "kestrilo: cannot write " << *o.out_file << "\n";
      return kUsage;
    }
    c.err << "wrote the " << rec::kData.length << " bytes of " << *block_kind << " to " << *o.out_file << "\n";
    return code;
  }

  Json j;
  if (c.json) {
    say_which(c, l, &j);
    j["session"] = id->substr(0, 32);
    j["records"] = Json::array();
  } else {
    say_which(c, l, nullptr);
    c.out << "session " << id->substr(0, 32) << "\n";
  }
  for (const auto& r : records) {
    const std::string kind = kind_of(r);
    const std::string created = stamp_text(std::string(bytes::text(r.data(), rec::kCreatedDate)),
                                           std::string(bytes::text(r.data(), rec::kCreatedTime)));
    const std::string updated = stamp_text(std::string(bytes::text(r.data(), rec::kUpdatedDate)),
                                           std::string(bytes::text(r.data(), rec::kUpdatedTime)));
    const std::uint8_t* link_data = r.data() + rec::kData.offset;
    if (c.json) {
      Json one = {{"kind", kind},
                  {"key", printable(r.data(), rec::kKey.length)},
                  {"class", printable(r.data() + rec::kClass.offset, 1)},
                  {"owner", printable(r.data() + rec::kOwner.offset, rec::kOwner.length)},
                  {"owner_type", std::string(1, static_cast<char>(r[rec::kOwnerType.offset]))},
                  {"owner_digit", std::string(1, static_cast<char>(r[rec::kOwnerDigit.offset]))},
                  {"created", created},
                  {"updated", updated}};
      if (kind == rec::kKindLink) {
        Json fields = Json::object();
        // Layout entries without a name are skipped here and in the text output.
        for (const link::LayoutEntry& e : link::kLayout)
          if (e.name != nullptr) {
            if (numeric_field(e.field)) fields[e.name] = bytes::get_le32(link_data, e.field.offset);
            else fields[e.name] = printable(link_data + e.field.offset, e.field.length);
          }
        one["link_data"] = fields;
      }
      if (o.raw) {
        static const char kHex[] = "0123456789abcdef";
        std::string hex;
        hex.reserve(r.size() * 2);
        // Two digits for each byte, high half first, so 0xA5 becomes "a5". The whole record is
        // covered, not just its data part.
        for (std::uint8_t b : r) {
          hex += kHex[b >> 4];
          hex += kHex[b & 15];
        }
        one["raw"] = hex;
      }
      j["records"].push_back(one);
      continue;
    }
    c.out << "\n" << kind << "  class " << printable(r.data() + rec::kClass.offset, 1) << "  owner '"
          << printable(r.data() + rec::kOwner.offset, rec::kOwner.length) << "'  owner type '"
          << static_cast<char>(r[rec::kOwnerType.offset]) << "'  owner digit " << static_cast<char>(r[rec::kOwnerDigit.offset])
          << "\n  key     '" << printable(r.data(), rec::kKey.length) << "'\n  created " << created << "   updated "
          << updated << "\n";
    if (kind == rec::kKindLink) {
      for (const link::LayoutEntry& e : link::kLayout)
        if (e.name != nullptr)
          c.out << "  " << std::left << std::setw(22) << e.name << std::right << std::setw(5) << e.field.offset << "  "
                << field_value(link_data, e.field) << "\n";
    }
    // These offsets count from the start of the record, while the link fields above are listed by
    // their offset in the data part; add rec::kData.offset to find a field in the dump.
    if (o.raw) hex_dump(c.out, r.data(), r.size());
  }
  if (c.json) {
    j["damaged"] = Json::array();
    for (const Head& h : damaged) j["damaged"].push_back(std::string(bytes::text(h.data(), rec::kKind)));
    emit(c, j);
  }
  return code;
}

}  // namespace kestrilo::tool
