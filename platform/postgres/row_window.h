// Rows of the table that one open has fetched ahead in the order of one
// key, and the stretch of that key's values that they cover completely:
// a step of read next, read previous, start or keyed read whose answer
// lies in that stretch is answered from the rows, without a round trip.
//
// The rows are the table as the fetch saw it, kept up to date with the
// open's own writes, rewrites and deletes. Another client's change after
// the fetch is not seen, which is the same as that change coming after
// the step: on the file pair, too, a record can change between two steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kestrilo::postgres {

using Bytes = std::vector<std::uint8_t>;
// A record as fetched or written: never changed once made, so the record
// cache, the open's windows and its own changes hold one copy of its 25 KB.
using Record = std::shared_ptr<const Bytes>;

// Where a key-order step goes from a key value.
enum class Seek { kAtOrAfter, kAfter, kAtOrBefore, kBefore };

struct WindowRow {
  Bytes key;   // in the window's key
  Bytes key0;  // the prime key
  Record record;  // set when has_record
  bool has_record = true;  // false: the row's key only (the row beyond a session's rows)
  std::optional<std::uint32_t> version;  // the row version fetched (xmin); none for the open's own writes
  bool own = false;  // written or rewritten by the open: its transaction holds the row locked
};

// One end of the covered stretch.
struct Bound {
  Bytes key;
  bool inclusive = true;
  bool open_ended = false;  // no end: every row that way is in the window
};

class RowWindow {
 public:
  bool valid() const { return valid_; }
  void clear() {
    valid_ = false;
    rows_.clear();
  }
  // `rows` in ascending key order, all within [lower, upper].
  void fill(Bound lower, Bound upper, std::vector<WindowRow> rows);

  // The answer of a step from `from`: the row (nullptr: no row that way),
  // or nullopt when the window does not hold the answer.
  std::optional<const WindowRow*> seek(Seek how, const Bytes& from) const;
  // The row with exactly this key (nullptr: none), or nullopt when the key
  // is outside the covered stretch.
  std::optional<const WindowRow*> exact(const Bytes& key) const;

  // The open's own changes: a row written or rewritten (its key in this
  // window's key), a row deleted.
  void put(WindowRow row);
  void erase(const Bytes& key0);
  // Every row of [lo, hi) is in the window (as the fetch saw it).
  bool covers_stretch(const Bytes& lo, const Bytes& hi) const {
    return valid_ && lower_ok(lo, true) && upper_ok(hi, false);
  }
  const std::vector<WindowRow>& rows() const { return rows_; }
  // The row with this prime key, when the window holds it.
  const WindowRow* by_key0(const Bytes& key0) const;
  // The record of a row held by its key only, once fetched.
  void set_record(const Bytes& key0, const Record& record);

 private:
  bool covers(const Bytes& key) const;
  bool lower_ok(const Bytes& from, bool inclusive_needed) const;
  bool upper_ok(const Bytes& from, bool inclusive_needed) const;

  bool valid_ = false;
  Bound lower_, upper_;
  std::vector<WindowRow> rows_;
};

}  // namespace kestrilo::postgres
