// The two-byte file status that every file handler call leaves in the FCD.
//
// The first byte is a display character '0'..'9'. After a '9' the second
// byte is an unsigned number (9/041, 9/068, 9/139 ...); otherwise it is a
// display character too.
#pragma once

#include <cstdint>

namespace kestrilo::platform {

struct FileStatus {
  std::uint8_t first = '0';
  std::uint8_t second = '0';

  constexpr bool ok() const { return first == '0'; }
  constexpr bool operator==(const FileStatus&) const = default;
};

constexpr FileStatus status(char a, char b) {
  return {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)};
}
constexpr FileStatus status9(std::uint8_t number) { return {'9', number}; }

namespace st {
inline constexpr FileStatus kSuccess = status('0', '0');
inline constexpr FileStatus kSuccessDuplicate = status('0', '2');  // alternate key duplicate (unused: no key admits duplicates)
inline constexpr FileStatus kAtEnd = status('1', '0');             // no next or previous record
inline constexpr FileStatus kDuplicateKey = status('2', '2');      // a write or rewrite would repeat a key
inline constexpr FileStatus kNotFound = status('2', '3');          // no record with the key; start: none satisfies it
inline constexpr FileStatus kBoundary = status('2', '4');          // the file would grow past its size limit
inline constexpr FileStatus kFileMissing = status('3', '5');       // open for input of an absent file
inline constexpr FileStatus kAttributes = status('3', '9');        // existing file's attributes differ from the FCD
inline constexpr FileStatus kAlreadyOpen = status('4', '1');       // open of an open file
inline constexpr FileStatus kCloseNotOpen = status('4', '2');      // close of a file that is not open
inline constexpr FileStatus kNoValidNext = status('4', '6');       // read next / previous after an unsuccessful start
inline constexpr FileStatus kReadNotOpen = status('4', '7');       // read or start of a file not open for it
inline constexpr FileStatus kWriteNotOpen = status('4', '8');      // write of a file not open for it
inline constexpr FileStatus kRewriteNotOpen = status('4', '9');    // rewrite or delete of a file not open for it
inline constexpr FileStatus kCorruptIndex = status9(41);           // a tree node is damaged
inline constexpr FileStatus kTooDeep = status9(47);                // a path from the root longer than 12 nodes
inline constexpr FileStatus kLocked = status9(68);                 // record locked by another user (never given here)
inline constexpr FileStatus kRestartLimit = status9(77);           // a lookup restarted too often
inline constexpr FileStatus kRecordLength = status9(139);          // a record's length does not fit the slots
inline constexpr FileStatus kIoError = status('3', '0');           // permanent I/O error of the operating system
inline constexpr FileStatus kBadOperation = status9(1);            // an operation code the handler does not know
inline constexpr FileStatus kBadOrganisation = status9(2);         // an FCD organisation the handler does not know
inline constexpr FileStatus kRecordTooLong = status('0', '4');     // a line longer than the record area: cut, the rest skipped
inline constexpr FileStatus kNotPermitted = status('3', '7');      // the file exists but cannot be opened (permissions, a directory)
}  // namespace st

}  // namespace kestrilo::platform
