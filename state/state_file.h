// The state file as the state operations see it: its control block, record
// area, name field and key definition block, and the status of its last
// operation (STATE-STATUS). Every file operation is one call of the file
// handler, its status kept as STATE-STATUS; the record area holds
// STATE-RECORD. The name is built before every open; the key definition
// block at every open.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fcd/fcd.h"
#include "platform/fcd/file_status.h"
#include "platform/fcd/key_definition.h"
#include "request/thread_context.h"
#include "state/state_record.h"

namespace kestrilo::state {

// Error numbers of the state operations.
inline constexpr std::int32_t kErrSecondBlockAlloc = 8003;  // also the first block's allocation
inline constexpr std::int32_t kErrOpen = 8012;
inline constexpr std::int32_t kErrBlockRewrite = 8013;
inline constexpr std::int32_t kErrWrite = 8014;
inline constexpr std::int32_t kErrRead = 8015;
inline constexpr std::int32_t kErrDelete = 8016;
inline constexpr std::int32_t kErrLinkRewrite = 8019;
inline constexpr std::int32_t kErrCallerMemory = 8020;

// The status that the open reports when the configured directory left no
// room for the file name in the 256-character name field; its status text
// is "9-161".
inline constexpr platform::FileStatus kStatusNameTooLong = platform::status9(161);

inline constexpr std::string_view kDataFileName = "KESTRILO.DAT";
inline constexpr std::string_view kIndexFileName = "KESTRILO.IDX";

inline constexpr std::size_t kNameFieldLength = 256;
inline constexpr std::size_t kKeyBlockLength = 218;

// The state file's four keys, as every open declares them (a tool that
// opens the pair by itself declares the same).
std::vector<platform::KeyDefinition> state_file_keys();

// What STATE-LOOKUP found.
enum class LookupResult {
  kNoKey,          // the start found no key not less than the session's
  kReadFailed,     // read next did not succeed (the status tells why)
  kOtherSession,   // the record read belongs to another session
  kOtherKind,      // the record read is the session's, of another kind
  kFound,
};

class StateFile {
 public:
  StateFile();
  ~StateFile();  // closes the file when it is still open; the status is ignored
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  // Stores the addresses of the record area, name field and key definition
  // block into the control block. `trace_to` is the thread whose trace shows
  // why a file operation failed, when the handler could tell (a damaged
  // file, an error of the operating system).
  void prepare(request::ThreadContext& trace_to);

  // --- the name and the file operations --------------------------------------
  // Each operation changes the record area as the file handler does and sets
  // the status it returns.

  // The name field: the directory text, then `file` from NAME-POSITION on.
  void build_name(const request::DataDirectory& dir, std::string_view file = kDataFileName);
  // Builds the name and the key definition block and opens for input and
  // update; a directory too long for the name field opens nothing.
  platform::FileStatus open(const request::DataDirectory& dir);
  // The close commits what the operations since the open changed: all of
  // it stands, or (a close that fails) none of it.
  platform::FileStatus close();
  // The last change since the open that succeeded (write, rewrite or delete),
  // and how many changes of that kind succeeded up to it; 0 when none.
  platform::OpCode last_change() const { return last_change_; }
  int last_change_count() const { return last_change_count_; }
  bool changed() const { return last_change_count_ > 0; }
  // Closes only when the control block shows the file open.
  void close_if_open();
  // The caller will run the whole request again when the handler asks
  // (platform::fcd::kRunAgain), so the handler may answer from what it last
  // saw; every open from here on tells the handler so. `run_again_asked`:
  // some call since it was last turned on answered kRunAgain.
  void set_may_run_again(bool on) {
    may_run_again_ = on;
    if (on) run_again_asked_ = false;
  }
  bool run_again_asked() const { return run_again_asked_; }
  // The record whose key `key_number` the record area carries.
  platform::FileStatus read_keyed(int key_number);
  platform::FileStatus read_next();
  platform::FileStatus read_previous();
  // Read next of only the record's first `leading` bytes, the rest of the
  // record area left as it was (the file handler's short read): for walks
  // that need a record's keys and stamps, not its data.
  platform::FileStatus read_next_leading(std::uint16_t leading);
  // The same read next of leading bytes, the records taken from runs that
  // one call of the file handler hands over (fcd::kReadRun): a run's records
  // after its first share the first `same_key_bytes` bytes of the key of
  // reference with the record read last (or the key a start positioned
  // by). A handler that does not know runs answers one record per call,
  // and a walk's first few records come one per call anyway.
  // A walk by runs goes on only by this call; any other operation drops the
  // records of a run not yet taken, so it is left by a start, a keyed read
  // or the close.
  platform::FileStatus read_next_leading_run(std::uint16_t leading, std::uint16_t same_key_bytes);
  // Calls of the file handler made so far: the records one call handed over
  // were read at one moment.
  std::uint64_t file_calls() const { return file_calls_; }
  platform::FileStatus write();
  platform::FileStatus rewrite();
  // The record whose prime key the record area carries.
  platform::FileStatus erase();
  // Positions by the first `key_length` bytes (0: the whole key) of key
  // `key_number` in the record area.
  platform::FileStatus start_not_less(int key_number, std::uint16_t key_length);
  platform::FileStatus start_less(int key_number, std::uint16_t key_length);

  // STATE-STATUS: the status of the last operation.
  platform::FileStatus status() const { return status_; }
  bool is_open() const { return fcd_.is_open(); }

  // STATE-LOOKUP: fills the lookup key (session id, kind, 0x00 class and
  // owner, space, '0'), starts on key 0 with length 65 and reads next. A
  // "9"/68 read counts as a successful read when `locked_is_success`. A
  // start that fails with anything but "2x" gives kReadFailed with the
  // start's status: nothing is read after it.
  LookupResult lookup(const char* session36, std::string_view kind, bool locked_is_success = false);

  // --- the record area --------------------------------------------------------

  std::uint8_t* record() { return record_.data(); }
  const std::uint8_t* record() const { return record_.data(); }
  // All spaces, then STATE-OWNER-DIGIT '0' and the 32 date and time digits '0'.
  void prepare_record();
  // The record header rule: RECORD-HEADER from `link_data`.
  void apply_record_header(const std::uint8_t* link_data);
  void set_kind(std::string_view kind);
  void set_session(const char* session36);
  bool kind_is(std::string_view kind) const;
  bool session_is(const char* session36) const;

  // --- what the traces show ---------------------------------------------------

  // The status as the two characters a trace line shows.
  std::string status_chars() const;
  // The first `n` characters of the name field.
  std::string_view name_text(std::size_t n) const { return {name_.data(), n}; }
  // The name field as a trace detail (its first 200 characters).
  std::string_view name_detail() const;
  // The first 65 bytes of the record area as a trace detail.
  std::string_view key_detail() const;
  const char* name() const { return name_.data(); }

  // The control block, areas and key definition block, for the entry's
  // checks of its working storage.
  const platform::Fcd& fcd() const { return fcd_; }
  const std::array<char, kNameFieldLength>& name_field() const { return name_; }
  const std::array<std::uint8_t, rec::kLength>& record_area() const { return record_; }
  const std::array<std::uint8_t, kKeyBlockLength>& key_block() const { return key_block_; }

 private:
  platform::FileStatus call(platform::OpCode op);
  bool may_run_again_ = false;
  bool run_again_asked_ = false;
  platform::OpCode last_change_{};
  int last_change_count_ = 0;
  int writes_ = 0, rewrites_ = 0, deletes_ = 0;
  void trace_failure_reason();
  void set_key_of_reference(int key_number, std::uint16_t key_length);
  void build_key_block();

  platform::Fcd fcd_;
  std::array<std::uint8_t, rec::kLength> record_;
  std::array<char, kNameFieldLength> name_;
  std::array<std::uint8_t, kKeyBlockLength> key_block_{};
  platform::FileStatus status_{'0', '0'};
  request::ThreadContext* trace_to_ = nullptr;
  std::uint64_t file_calls_ = 0;
  // The run read's records, kept from the call that read them until taken.
  std::vector<std::uint8_t> run_;
  std::size_t run_taken_ = 0;
  std::size_t run_records_ = 0;
  std::uint16_t run_leading_ = 0;
  std::size_t walk_single_reads_ = 0;  // read nexts of leading bytes since any other operation
};

}  // namespace kestrilo::state
