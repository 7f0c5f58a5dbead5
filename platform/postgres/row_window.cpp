/*
 * Answers key-order steps and exact reads from a sorted run of rows, as far as its two bounds
 * prove the answer. fill() sets the rows and bounds together, and lookups test the bounds before
 * they trust a missing row. A null pointer means that no such row exists, nullopt that the window
 * cannot tell. put() and erase() change the rows but leave the bounds as they are.
 */
#include "platform/postgres/row_window.h"

#include <algorithm>

namespace kestrilo::postgres {

// Neither sorts nor checks `rows`: seek() and the binary search in put() rely on their ascending
// order.
void RowWindow::fill(Bound lower, Bound upper, std::vector<WindowRow> rows) {
  lower_ = std::move(lower);
  upper_ = std::move(upper);
  rows_ = std::move(rows);
  valid_ = true;
}

// `from` lies where the window knows every row above it (at or above it
// when `inclusive_needed`).
bool RowWindow::lower_ok(const Bytes& from, bool inclusive_needed) const {
  if (lower_.open_ended) return true;
  if (from > lower_.key) return true;
  // With an exclusive bound at 'b', a step after 'b' passes, but one at or after 'b' does not, as
  // 'b' itself is unknown.
  return from == lower_.key && (lower_.inclusive || !inclusive_needed);
}

bool RowWindow::upper_ok(const Bytes& from, bool inclusive_needed) const {
  if (upper_.open_ended) return true;
  if (from < upper_.key) return true;
  return from == upper_.key && (upper_.inclusive || !inclusive_needed);
}

bool RowWindow::covers(const Bytes& key) const { return valid_ && lower_ok(key, true) && upper_ok(key, true); }

std::optional<const WindowRow*> RowWindow::seek(Seek how, const Bytes& from) const {
  if (!valid_) return std::nullopt;
  const bool ascending = how == Seek::kAtOrAfter || how == Seek::kAfter;
  const bool at = how == Seek::kAtOrAfter || how == Seek::kAtOrBefore;
  if (ascending) {
    if (!lower_ok(from, at)) return std::nullopt;
    // The first match is the nearest row. In [b, d] holding both ends, kAfter from 'd' matches
    // none and gives nullopt, since rows may follow 'd'.
    for (const WindowRow& r : rows_)
      if (at ? r.key >= from : r.key > from) return &r;
    if (upper_.open_ended) return static_cast<const WindowRow*>(nullptr);
    return std::nullopt;
  }
  if (!upper_ok(from, at)) return std::nullopt;
  for (auto r = rows_.rbegin(); r != rows_.rend(); ++r)
    if (at ? r->key <= from : r->key < from) return &*r;
  if (lower_.open_ended) return static_cast<const WindowRow*>(nullptr);
  return std::nullopt;
}

std::optional<const WindowRow*> RowWindow::exact(const Bytes& key) const {
  if (!covers(key)) return std::nullopt;
  for (const WindowRow& r : rows_)
    if (r.key == key) return &r;
  return static_cast<const WindowRow*>(nullptr);
}

void RowWindow::put(WindowRow row) {
  // Comes before the coverage test, so that a rewrite which moves the row's key out of the stretch
  // still removes the old entry.
  erase(row.key0);
  if (!covers(row.key)) return;
  const auto at = std::lower_bound(rows_.begin(), rows_.end(), row.key,
                                   [](const WindowRow& r, const Bytes& k) { return r.key < k; });
  rows_.insert(at, std::move(row));
}

void RowWindow::erase(const Bytes& key0) {
  // Matches the prime key because a rewrite can change the window's key; the stretch stays
  // covered, so exact() then reports the row as absent.
  std::erase_if(rows_, [&](const WindowRow& r) { return r.key0 == key0; });
}

const WindowRow* RowWindow::by_key0(const Bytes& key0) const {
  for (const WindowRow& r : rows_)
    if (r.key0 == key0) return &r;
  return nullptr;
}

void RowWindow::set_record(const Bytes& key0, const Record& record) {
  for (WindowRow& r : rows_)
    if (r.key0 == key0) {
      // Shares the record's pointer; the row's key, place and version stay as they were.
      r.record = record;
      r.has_record = true;
    }
}

}  // namespace kestrilo::postgres
