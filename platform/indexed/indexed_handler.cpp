// The indexed organisation behind the callable file handler: turns each
// (operation code, FCD) call into one call of the engine and its status.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/fcd/bytes.h"
#include "platform/indexed/durable_mode.h"
#include "platform/fcd/failure_reason.h"
#include "platform/fcd/fcd.h"
#include "platform/fcd/file_name.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/file/indexed_file.h"
#include "platform/indexed/indexed_handler.h"
#include "platform/fcd/key_definition.h"
#include "platform/os/shared_page.h"

namespace kestrilo::platform {

// The per-open state an FCD carries while its indexed file is open.
class IndexedHandle {
 public:
  std::unique_ptr<indexed::IndexedFile> file;
};

namespace {

// Read once per process, as the durable mode is: opens are on every request.
bool record_sums_chosen() {
  static const bool chosen = [] {
    const char* text = std::getenv("KESTRILO_RECORD_SUMS");
    return text == nullptr || std::string_view(text) != "0";
  }();
  return chosen;
}

// What an FCD declares of its file: the record lengths and the keys of its
// key definition block. Programs open their files again and again with the
// same declaration: the first one parsed is kept for the life of the
// process (published once, never changed or freed) and serves every open
// that passes the same bytes, without parsing them again.
struct Declaration {
  std::vector<std::uint8_t> key_block;  // the block's bytes, as long as it says
  indexed::FileSpec spec;
};
std::atomic<const Declaration*> first_declaration{nullptr};

bool declares(const Declaration& d, const Fcd& fcd) {
  const std::uint8_t* block = fcd.key_block();
  return d.spec.max_record_length == fcd.be16(fcd::kMaxRecordLength) &&
         d.spec.min_record_length == fcd.be16(fcd::kMinRecordLength) &&
         d.key_block.size() == bytes::get_be16(block, 0) &&
         std::memcmp(d.key_block.data(), block, d.key_block.size()) == 0;
}

void keep_first(const indexed::FileSpec& spec, const std::uint8_t* block) {
  if (first_declaration.load(std::memory_order_acquire) != nullptr) return;
  auto* d = new Declaration{{block, block + bytes::get_be16(block, 0)}, spec};
  const Declaration* none = nullptr;
  if (!first_declaration.compare_exchange_strong(none, d, std::memory_order_acq_rel)) delete d;
}

// The file's shape as `fcd` declares it, in `own` unless the kept
// declaration is the same; nullptr for a key definition block that does
// not parse.
const indexed::FileSpec* declared_spec(const Fcd& fcd, indexed::FileSpec& own) {
  const std::uint8_t* block = fcd.key_block();
  if (block == nullptr) return nullptr;
  if (const Declaration* d = first_declaration.load(std::memory_order_acquire); d != nullptr && declares(*d, fcd))
    return &d->spec;
  std::optional<std::vector<KeyDefinition>> keys = parse_key_definition_block(block);
  if (!keys) return nullptr;
  own.max_record_length = fcd.be16(fcd::kMaxRecordLength);
  own.min_record_length = fcd.be16(fcd::kMinRecordLength);
  own.keys = std::move(*keys);
  keep_first(own, block);
  return &own;
}

std::span<std::uint8_t> record_of(Fcd& fcd) {
  return {fcd.record_area(), fcd.be16(fcd::kMaxRecordLength)};
}

void open_file(OpCode op, Fcd& fcd) {
  if (fcd.is_open() || fcd.indexed != nullptr) {
    fcd.set_status(st::kAlreadyOpen);
    return;
  }
  if (fcd.file_name() == nullptr || fcd.record_area() == nullptr) {
    fcd.set_status(st::kBadOperation);
    return;
  }
  indexed::FileSpec parsed;
  const indexed::FileSpec* file_spec = declared_spec(fcd, parsed);
  if (file_spec == nullptr) {
    fcd.set_status(st::kBadOperation);
    return;
  }
  const std::string path = host_path(fcd.file_name(), fcd.be16(fcd::kNameAreaSize));
  if (path.empty()) {
    fcd.set_status(st::kFileMissing);
    return;
  }
  const bool update = op == op::kOpenInputOutput;
  std::unique_ptr<indexed::IndexedFile> file;
  // Programs open and close the state file around every request: a close
  // keeps the open for the next one.
  indexed::OpenOptions options;
  options.pooled = true;
  // Their users meet in the pair's region file rather than in a byte-range
  // lock per operation, where the host maps shared pages.
  options.shared_region = os::kHasSharedPages;
  // KESTRILO_DURABLE=1: every change on stable storage before its answer.
  options.durable = durable_chosen();
  // KESTRILO_MAPPED_WRITES=1: writes of the pair as stores into a shared mapping.
  options.mapped_writes = mapped_writes_chosen();
  // KESTRILO_RECORD_SUMS=0 leaves the record sums to other processes.
  options.record_sums = record_sums_chosen();
  // A state operation's work between its open and its close is one change:
  // all of it stands after a crash, or none of it.
  options.request_transaction = update;
  FileStatus s = indexed::IndexedFile::open(path, update ? indexed::OpenMode::kUpdate : indexed::OpenMode::kInput,
                                            *file_spec, options, file);
  if (s.ok()) {
    fcd.indexed = new IndexedHandle{std::move(file)};
    fcd.set_byte(fcd::kOpenMode, update ? fcd::kOpenInputOutput : fcd::kOpenInput);
  }
  fcd.set_status(s);
}

void set_length_after_read(Fcd& fcd, FileStatus s) {
  if (s.ok()) fcd.set_be16(fcd::kCurRecordLength, static_cast<std::uint16_t>(fcd.indexed->file->geometry().record_length));
}

// Damage of the file, errors of the operating system and a file beside the
// pair refused ("37": which file, and why) carry the engine's reason.
bool reports_a_reason(FileStatus s) {
  return s == st::kCorruptIndex || s == st::kTooDeep || s == st::kRestartLimit || s == st::kIoError ||
         s == st::kNotPermitted;
}

void run_indexed(OpCode op, Fcd& fcd);

}  // namespace

void indexed_handler(OpCode op, Fcd& fcd) {
  set_last_failure_reason({});
  indexed::clear_fault();
  run_indexed(op, fcd);
  if (!reports_a_reason(fcd.file_status())) return;
  const std::string_view why = indexed::last_fault();
  set_last_failure_reason(why.empty() ? std::string_view("the indexed file engine gave no reason") : why);
}

namespace {

void run_indexed(OpCode op, Fcd& fcd) {
  if (op == op::kOpenInput || op == op::kOpenInputOutput) {
    open_file(op, fcd);
    return;
  }
  indexed::IndexedFile* file = fcd.indexed != nullptr && fcd.is_open() ? fcd.indexed->file.get() : nullptr;
  auto refuse_unless_open = [&](FileStatus not_open) {
    if (file == nullptr) fcd.set_status(not_open);
    return file == nullptr;
  };
  const std::size_t key = fcd.be16(fcd::kKeyNumber);
  if (op == op::kClose) {
    if (refuse_unless_open(st::kCloseNotOpen)) return;
    // The request's change is committed, and the open kept in the pool.
    const FileStatus s = file->close();
    release_indexed(fcd);
    fcd.set_status(s);
  } else if (op == op::kWrite) {
    if (!refuse_unless_open(st::kWriteNotOpen)) fcd.set_status(file->write(record_of(fcd)));
  } else if (op == op::kRewrite) {
    if (!refuse_unless_open(st::kRewriteNotOpen)) fcd.set_status(file->rewrite(record_of(fcd)));
  } else if (op == op::kDelete) {
    if (!refuse_unless_open(st::kRewriteNotOpen)) fcd.set_status(file->erase(record_of(fcd)));
  } else if (op == op::kReadKeyed) {
    if (refuse_unless_open(st::kReadNotOpen)) return;
    FileStatus s = file->read(key, record_of(fcd));
    set_length_after_read(fcd, s);
    fcd.set_status(s);
  } else if (op == op::kReadNext || op == op::kReadPrevious) {
    if (refuse_unless_open(st::kReadNotOpen)) return;
    // The library's own short read: only the record's leading bytes wanted,
    // and for a run read those of several records.
    const std::size_t leading = fcd.be16(fcd::kReadLeading);
    const std::size_t run = fcd.be16(fcd::kReadRun);
    FileStatus s = st::kSuccess;
    if (op == op::kReadNext && leading != 0 && run > 1 && fcd.run_area() != nullptr) {
      std::size_t delivered = 0;
      s = file->read_next_run(record_of(fcd), leading, fcd.run_area(), run, fcd.be16(fcd::kReadRunSameKey),
                              delivered);
      fcd.set_be16(fcd::kReadRunDelivered, static_cast<std::uint16_t>(delivered));
    } else {
      s = op == op::kReadNext ? file->read_next(record_of(fcd), leading)
                              : file->read_previous(record_of(fcd), leading);
    }
    set_length_after_read(fcd, s);
    fcd.set_status(s);
  } else if (op == op::kStartNotLess || op == op::kStartLess) {
    if (refuse_unless_open(st::kReadNotOpen)) return;
    fcd.set_status(file->start(key, op == op::kStartNotLess ? indexed::StartMode::kNotLess : indexed::StartMode::kLess,
                               record_of(fcd), fcd.be16(fcd::kKeyLength)));
  } else {
    fcd.set_status(st::kBadOperation);
  }
}

}  // namespace

void release_indexed(Fcd& fcd) {
  if (fcd.indexed != nullptr) {
    if (fcd.indexed->file) fcd.indexed->file->close(true);
    delete fcd.indexed;
    fcd.indexed = nullptr;
  }
  fcd.set_byte(fcd::kOpenMode, fcd::kClosed);
}

}  // namespace kestrilo::platform
