// The state file as the state operations see it: its name, its control
// block and key definition block, one call of the file handler per file
// operation with the status copied to STATE-STATUS, the record header rule,
// the status text and the session lookup.
#pragma once

#include <string>
#include <string_view>

#include "entry/parameter_record.h"
#include "platform/fcd.h"
#include "platform/file_status.h"

namespace kestrilo {
struct ThreadStorage;
}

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

// --- name and file operations (each one handler call; status -> STATE-STATUS)

// Builds the name field: the data directory, then `file` from NAME-POSITION on.
void build_state_name(ThreadStorage& ts, std::string_view file = kDataFileName);
// Builds the name and opens for input and update.
platform::FileStatus open_state_file(ThreadStorage& ts);
platform::FileStatus close_state_file(ThreadStorage& ts);
platform::FileStatus read_keyed(ThreadStorage& ts, int key_number);
platform::FileStatus read_next(ThreadStorage& ts);
platform::FileStatus read_previous(ThreadStorage& ts);
platform::FileStatus write_record(ThreadStorage& ts);
platform::FileStatus rewrite_record(ThreadStorage& ts);
platform::FileStatus delete_record(ThreadStorage& ts);
platform::FileStatus start_not_less(ThreadStorage& ts, int key_number, std::uint16_t key_length);
platform::FileStatus start_less(ThreadStorage& ts, int key_number, std::uint16_t key_length);

// --- the record area -----------------------------------------------------------

std::uint8_t* record(ThreadStorage& ts);
// All spaces, then STATE-OWNER-DIGIT '0' and the 32 date and time digits '0'.
void prepare_record(ThreadStorage& ts);
// The record header rule: RECORD-HEADER from the thread's link-data copy.
void apply_record_header(ThreadStorage& ts);
void set_kind(ThreadStorage& ts, std::string_view kind);
bool record_kind_is(ThreadStorage& ts, std::string_view kind);
bool record_session_is(ThreadStorage& ts, const char* session36);

// --- STATE-LOOKUP ----------------------------------------------------------------

enum class LookupResult {
  kNoKey,          // the start found no key not less than the session's
  kReadFailed,     // read next did not succeed (STATE-STATUS tells why)
  kOtherSession,   // the record read belongs to another session
  kOtherKind,      // the record read is the session's, of another kind
  kFound,
};
// Fills the lookup key (session id, kind, 0x00 class and owner, space, '0'),
// starts on key 0 with length 65 and reads next, as the lookup says. A "9"/68
// read is taken as a successful read when `locked_is_success`.
LookupResult lookup(ThreadStorage& ts, const char* session36, std::string_view kind,
                    bool locked_is_success = false);

// --- status text, link-data copy, parameter record ------------------------------

// Turns STATE-STATUS into the status text in LINK-MESSAGE of the link-data copy.
void set_status_text(ThreadStorage& ts);
// The first 20 characters of LINK-MESSAGE into the parameter record's status text.
void copy_status_text(ThreadStorage& ts, param::ParameterRecord& pr);
// The link-data copy into the data area's first 20300 bytes, 4700 spaces after.
void hand_back_link_data(ThreadStorage& ts, param::ParameterRecord& pr);
// The first zero byte of a 36-character session id becomes a space.
void first_zero_to_space(char* session36);
// "open  : " + status + space + the first 189 characters of the file name.
void trace_open(ThreadStorage& ts);
// The file name field as a trace detail (its first 200 characters).
std::string_view file_name_detail(ThreadStorage& ts);
// The first 65 bytes of the record area as a trace detail.
std::string_view key_detail(ThreadStorage& ts);
// The status as the two characters a trace line shows.
std::string status_chars(const ThreadStorage& ts);
// The first n characters of LINK-MESSAGE of the link-data copy.
std::string_view link_message(ThreadStorage& ts, std::size_t n);

}  // namespace kestrilo::state
