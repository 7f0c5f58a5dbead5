// The Windows file access layer: positioned I/O, sharing and the lock
// semantics the indexed engine relies on, between opens of one process.
#include "platform/os/file_io.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/os/host_os.h"

namespace kestrilo::os {
namespace {

// Where the indexed engine keeps its locks: far past any file offset.
constexpr std::uint64_t kFar = 0x4000000000000000ull;

// Each test works in a scratch directory that SetUp makes and TearDown removes. Tests of one
// process reuse the same directory name, so that removal is what lets a test start by expecting
// the file to be absent. SetUp only names pair.dat and leaves it uncreated; a test makes it with
// its first creating open.
class Win32FileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart, and the spaces in the
    // name put every path used here through the opens with blanks in it.
    dir_ = std::filesystem::temp_directory_path() / ("kestrilo file io " + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "pair.dat").string();
  }
  void TearDown() override {
    // The overload taking an error code reports a failed removal instead of throwing out of
    // TearDown. The File objects local to a test body are already destroyed by the time this runs.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Each call is a separate open of the same file, so two calls give two lock holders within one
  // process. EXPECT is used because the ASSERT macros return without a value and cannot stand in a
  // function that returns a File.
  File open_rw() {
    File f;
    EXPECT_EQ(File::open(path_.c_str(), OpenMode::kReadWriteCreate, f), IoResult::kOk);
    return f;
  }

  std::filesystem::path dir_;
  // Kept as a narrow string because the calls under test take a const char*.
  std::string path_;
};

TEST_F(Win32FileIo, CreatesOnlyWhenAbsentAndTellsWhichOpenDidIt) {
  File a, b;
  bool created = false;
  EXPECT_EQ(File::open(path_.c_str(), OpenMode::kReadWrite, a, &created), IoResult::kNotFound);
  EXPECT_EQ(File::open(path_.c_str(), OpenMode::kReadOnly, a, &created), IoResult::kNotFound);
  // Creation is reported here only if the two refused opens above left no file behind.
  ASSERT_EQ(File::open(path_.c_str(), OpenMode::kReadWriteCreate, a, &created), IoResult::kOk);
  EXPECT_TRUE(created);
  // The first open is still alive, so this also needs the two opens to share the file. The flag is
  // still true from before, so the call has to write false into it, not merely leave it alone.
  ASSERT_EQ(File::open(path_.c_str(), OpenMode::kReadWriteCreate, b, &created), IoResult::kOk);
  EXPECT_FALSE(created);
  EXPECT_TRUE(a.is_open() && b.is_open());
}

TEST_F(Win32FileIo, RefusesWhatIsNotAFileOnDisk) {
  File f;
  // Even the creating mode must not make the missing parent directory. Windows itself opens NUL
  // without complaint, so the refusal of a device has to come from the file layer.
  const struct {
    std::string path;
    IoResult result;
  } cases[] = {
      {(dir_ / "missing dir" / "x.dat").string(), IoResult::kNotFound},
      {dir_.string(), IoResult::kDenied},  // a directory
      {"NUL", IoResult::kDenied},          // a device
  };
  for (const auto& c : cases) {
    EXPECT_EQ(File::open(c.path.c_str(), OpenMode::kReadWriteCreate, f), c.result) << c.path;
    // The same File goes through all the cases, so each refused open has to leave it closed for
    // the next one.
    EXPECT_FALSE(f.is_open()) << c.path;
  }
}

TEST_F(Win32FileIo, PositionedReadsAndWritesSizeAndTruncate) {
  File f = open_rw();
  const std::string text = "0123456789";
  // Writing at 100 in an empty file and then at 3 shows that the position comes from the argument,
  // not from where the last write ended. The size is 100 + 10 = 110, and the later, lower write
  // does not change it.
  ASSERT_EQ(f.write_at(100, text.data(), text.size()), IoResult::kOk);
  ASSERT_EQ(f.write_at(3, "abc", 3), IoResult::kOk);
  std::uint64_t size = 0;
  ASSERT_EQ(f.size(size), IoResult::kOk);
  EXPECT_EQ(size, 110u);

  std::array<char, 10> out{};
  ASSERT_EQ(f.read_at(100, out.data(), out.size()), IoResult::kOk);
  EXPECT_EQ(std::string(out.data(), out.size()), text);
  std::array<char, 4> gap{};
  ASSERT_EQ(f.read_at(2, gap.data(), gap.size()), IoResult::kOk);
  // Offset 2 was never written and reads as zero; offsets 3 to 5 hold abc. The explicit length of
  // 4 is needed because the literal begins with a zero byte and would otherwise make an empty
  // string.
  EXPECT_EQ(std::string(gap.data(), 4), std::string("\0abc", 4));

  // The read asks for bytes 105 to 114 of a file that ends at 110. A partly filled read and one
  // wholly past the end give the same result, so a caller cannot tell them apart by it.
  EXPECT_EQ(f.read_at(105, out.data(), out.size()), IoResult::kShort);  // ends after 5 bytes
  EXPECT_EQ(f.read_at(500, out.data(), out.size()), IoResult::kShort);  // past the end

  ASSERT_EQ(f.truncate(50), IoResult::kOk);
  ASSERT_EQ(f.size(size), IoResult::kOk);
  EXPECT_EQ(size, 50u);
  EXPECT_EQ(f.sync(), IoResult::kOk);
}

TEST_F(Win32FileIo, AReadOnlyOpenCannotWrite) {
  { File w = open_rw(); }
  // The block above creates the file and closes it again, since a read-only open does not create
  // one.
  File r;
  ASSERT_EQ(File::open(path_.c_str(), OpenMode::kReadOnly, r), IoResult::kOk);
  EXPECT_NE(r.write_at(0, "x", 1), IoResult::kOk);
}

TEST_F(Win32FileIo, IdentityIsTheFileNotThePath) {
  File a = open_rw();
  File b;
  // Joining paths does not normalize them, so the "." stays in the string and the two opens really
  // use different spellings.
  ASSERT_EQ(File::open((dir_ / "." / "pair.dat").string().c_str(), OpenMode::kReadWrite, b), IoResult::kOk);
  File other;
  ASSERT_EQ(File::open((dir_ / "other.dat").string().c_str(), OpenMode::kReadWriteCreate, other), IoResult::kOk);
  FileIdentity ia, ib, io;
  ASSERT_EQ(a.identity(ia), IoResult::kOk);
  ASSERT_EQ(b.identity(ib), IoResult::kOk);
  ASSERT_EQ(other.identity(io), IoResult::kOk);
  EXPECT_EQ(ia, ib);
  EXPECT_FALSE(ia == io);
}

// The path check of a kept open: the file a name reaches now, told from the
// one held once the name is given to another file, and the same from the
// first look at a directory (volume serial asked) and the later ones.
TEST_F(Win32FileIo, IdentityOfAPathFollowsTheNameToTheFileThere) {
  std::filesystem::create_directories(dir_ / "sub");
  // Two directories, so that the first look and the later one are each exercised in both.
  const std::string paths[] = {path_, (dir_ / "sub" / "pair.idx").string()};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    File held;
    ASSERT_EQ(File::open(path.c_str(), OpenMode::kReadWriteCreate, held), IoResult::kOk);
    FileIdentity of_held, first, again;
    ASSERT_EQ(held.identity(of_held), IoResult::kOk);
    ASSERT_EQ(identity_of_path(path.c_str(), first), IoResult::kOk);
    ASSERT_EQ(identity_of_path(path.c_str(), again), IoResult::kOk);
    EXPECT_EQ(first, of_held);
    EXPECT_EQ(again, of_held);

    // The file is deleted while held is still open, and the name must be free at once: the lookup
    // has to say not found and the next open has to create a new file. Because held keeps the old
    // file alive, the replacement cannot be given its identity.
    ASSERT_EQ(delete_file(path.c_str()), 0);
    FileIdentity gone;
    EXPECT_EQ(identity_of_path(path.c_str(), gone), IoResult::kNotFound);
    File replacement;
    ASSERT_EQ(File::open(path.c_str(), OpenMode::kReadWriteCreate, replacement), IoResult::kOk);
    FileIdentity of_replacement, now;
    ASSERT_EQ(replacement.identity(of_replacement), IoResult::kOk);
    ASSERT_EQ(identity_of_path(path.c_str(), now), IoResult::kOk);
    EXPECT_EQ(now, of_replacement);
    EXPECT_FALSE(now == of_held);
  }
  // The loop left a replacement file at path_, so this compares two files that exist side by side
  // in one directory.
  File other;
  ASSERT_EQ(File::open((dir_ / "other.dat").string().c_str(), OpenMode::kReadWriteCreate, other), IoResult::kOk);
  FileIdentity of_other, by_name, of_pair;
  ASSERT_EQ(other.identity(of_other), IoResult::kOk);
  ASSERT_EQ(identity_of_path((dir_ / "other.dat").string().c_str(), by_name), IoResult::kOk);
  ASSERT_EQ(identity_of_path(path_.c_str(), of_pair), IoResult::kOk);
  EXPECT_EQ(by_name, of_other);
  EXPECT_FALSE(by_name == of_pair);
}

// The same for a lookup kept for its path (the pool's): it asks the
// directory, and follows the name as an open of it would, over deletes,
// renames and new files at the name, after the first look and the later ones.
TEST_F(Win32FileIo, APathLookupFollowsTheNameToTheFileThereWithoutOpeningIt) {
  std::filesystem::create_directories(dir_ / "sub");
  for (const std::string& path : {path_, (dir_ / "sub" / "pair.idx").string()}) {
    SCOPED_TRACE(path);
    // One lookup object serves the whole sequence below, so whatever it keeps from an earlier look
    // must not show up in a later answer. Its first look comes before the file exists, so a miss
    // must not spoil the looks that follow.
    PathLookup lookup;
    FileIdentity id;
    EXPECT_EQ(lookup.identity(path.c_str(), id), IoResult::kNotFound) << "nothing there yet";
    File held;
    ASSERT_EQ(File::open(path.c_str(), OpenMode::kReadWriteCreate, held), IoResult::kOk);
    FileIdentity of_held;
    ASSERT_EQ(held.identity(of_held), IoResult::kOk);
    for (int look = 0; look < 2; ++look) {
      ASSERT_EQ(lookup.identity(path.c_str(), id), IoResult::kOk);
      EXPECT_EQ(id, of_held);
    }
    // Renamed away, another file renamed to the name, that one deleted and a
    // new one made there.
    const std::string aside = path + ".aside", other = path + ".other";
    // The file is still open through held, and Windows allows the rename only because that open
    // shares deletion. MoveFileA also refuses an existing target, so the name has to be vacated
    // here before the other file can be moved onto it below.
    ASSERT_TRUE(MoveFileA(path.c_str(), aside.c_str()));
    EXPECT_EQ(lookup.identity(path.c_str(), id), IoResult::kNotFound);
    FileIdentity of_other;
    {
      // The identity is taken before the rename and expected unchanged after it, since it belongs
      // to the file and not to its name.
      File o;
      ASSERT_EQ(File::open(other.c_str(), OpenMode::kReadWriteCreate, o), IoResult::kOk);
      ASSERT_EQ(o.identity(of_other), IoResult::kOk);
    }
    ASSERT_TRUE(MoveFileA(other.c_str(), path.c_str()));
    ASSERT_EQ(lookup.identity(path.c_str(), id), IoResult::kOk);
    EXPECT_EQ(id, of_other);
    EXPECT_FALSE(id == of_held);
    ASSERT_EQ(delete_file(path.c_str()), 0);
    EXPECT_EQ(lookup.identity(path.c_str(), id), IoResult::kNotFound);
    File replacement;
    ASSERT_EQ(File::open(path.c_str(), OpenMode::kReadWriteCreate, replacement), IoResult::kOk);
    FileIdentity of_replacement;
    ASSERT_EQ(replacement.identity(of_replacement), IoResult::kOk);
    ASSERT_EQ(lookup.identity(path.c_str(), id), IoResult::kOk);
    EXPECT_EQ(id, of_replacement);
    FileIdentity by_open;
    ASSERT_EQ(identity_of_path(path.c_str(), by_open), IoResult::kOk);
    EXPECT_EQ(id, by_open) << "the same identity as an open of the path tells";
    lookup.close();
    ASSERT_EQ(lookup.identity(path.c_str(), id), IoResult::kOk) << "bound again after a close";
    EXPECT_EQ(id, of_replacement);
  }
}

// The lookup of both files of a pair (the pool's): one scan of the directory
// for a pattern of both names where they allow one, each name on its own
// where they do not (another directory, another length). Each answer is the
// directory as it is now: over renames, deletes and new files at either
// name, with other files the pattern matches beside them and the names
// asked in another case than they were made in.
TEST_F(Win32FileIo, ALookupOfBothFilesOfAPairFollowsEachNameToTheFileThere) {
  std::filesystem::create_directories(dir_ / "sub");
  const std::string here = dir_.string() + "\\";
  // The first two paths are used to create, rename and delete the files; the asked ones are what
  // the lookup is given.
  struct Case {
    std::string first, second, first_asked, second_asked;
  };
  // The names in the first case are both 8 characters long and in one directory. In the second
  // they are 8 and 10 characters long, and in the third they have equal lengths but lie in
  // different directories.
  const Case cases[] = {
      {here + "pair.dat", here + "pair.idx", here + "PAIR.DAT", here + "Pair.Idx"},
      {here + "long.dat", here + "long.index", here + "long.dat", here + "long.index"},
      {here + "one.dat", (dir_ / "sub" / "one.idx").string(), here + "one.dat", (dir_ / "sub" / "one.idx").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " and " + c.second);
    // The caller supplies a second lookup for the second name. Both objects live through all the
    // looks of a case, so the state they keep is tested across every change.
    PathLookup both, second_names;
    FileIdentity a, b;
    // Everything is captured by reference: each call overwrites a and b, which are compared only
    // after a look that returned kOk.
    auto look = [&] { return both.identities(c.first_asked.c_str(), c.second_asked.c_str(), a, b, second_names); };
    EXPECT_EQ(look(), IoResult::kNotFound) << "nothing there yet";
    // A file the pattern of a pair's names matches, beside them.
    { File beside; ASSERT_EQ(File::open((here + "pair.log").c_str(), OpenMode::kReadWriteCreate, beside), IoResult::kOk); }
    // The File closes on return, so the files of this test have no open handle while they are
    // renamed, deleted and looked up.
    auto made = [](const std::string& path) {
      File f;
      EXPECT_EQ(File::open(path.c_str(), OpenMode::kReadWriteCreate, f), IoResult::kOk);
      FileIdentity id;
      EXPECT_EQ(f.identity(id), IoResult::kOk);
      return id;
    };
    const FileIdentity first_id = made(c.first);
    // One missing name makes the whole answer kNotFound, even though the first file is there.
    // Deleting the first file further down checks the opposite half.
    EXPECT_EQ(look(), IoResult::kNotFound) << "the second not there yet";
    FileIdentity second_id = made(c.second);
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(look(), IoResult::kOk);
      EXPECT_EQ(a, first_id);
      EXPECT_EQ(b, second_id);
    }
    // The renamed file stays in the directory with the old name as its prefix, and must not be
    // taken for the second file.
    ASSERT_TRUE(MoveFileA(c.second.c_str(), (c.second + ".aside").c_str()));
    EXPECT_EQ(look(), IoResult::kNotFound);
    const FileIdentity other_id = made(c.second + ".other");
    ASSERT_TRUE(MoveFileA((c.second + ".other").c_str(), c.second.c_str()));
    // Only the second name has changed hands, so a must keep its identity while b takes the new
    // one.
    ASSERT_EQ(look(), IoResult::kOk);
    EXPECT_EQ(a, first_id);
    EXPECT_EQ(b, other_id);
    ASSERT_EQ(delete_file(c.first.c_str()), 0);
    EXPECT_EQ(look(), IoResult::kNotFound);
    ASSERT_EQ(delete_file(c.second.c_str()), 0);
    EXPECT_EQ(look(), IoResult::kNotFound) << "neither there";
    const FileIdentity new_first = made(c.first);
    second_id = made(c.second);
    ASSERT_EQ(look(), IoResult::kOk);
    EXPECT_EQ(a, new_first);
    EXPECT_EQ(b, second_id);
    FileIdentity by_open;
    ASSERT_EQ(identity_of_path(c.first.c_str(), by_open), IoResult::kOk);
    EXPECT_EQ(a, by_open) << "the same identity as an open of the path tells";
    ASSERT_EQ(identity_of_path(c.second.c_str(), by_open), IoResult::kOk);
    EXPECT_EQ(b, by_open);
    both.close();
    second_names.close();
    ASSERT_EQ(look(), IoResult::kOk) << "bound again after a close";
    EXPECT_EQ(a, new_first);
  }
}

TEST_F(Win32FileIo, AnOpenFileCanBeDeletedAndTheOpenStillWorks) {
  File f = open_rw();
  // Written before the delete, so that the read afterwards shows the contents outliving the name:
  // Windows keeps the file until its last handle closes.
  ASSERT_EQ(f.write_at(0, "abc", 3), IoResult::kOk);
  EXPECT_EQ(delete_file(path_.c_str()), 0);
  std::array<char, 3> out{};
  EXPECT_EQ(f.read_at(0, out.data(), out.size()), IoResult::kOk);
  EXPECT_EQ(std::string(out.data(), 3), "abc");
}

// --- locks between two opens of one process ------------------------------------

TEST_F(Win32FileIo, SharedLocksAdmitEachOtherAndExcludeAnExclusiveOne) {
  // The files in the lock tests stay empty; Windows lets a lock cover bytes past the end of a
  // file. With false as the last argument a conflict comes back as kWouldBlock. The tests pass
  // true only where no other open holds a conflicting lock.
  File a = open_rw(), b = open_rw();
  ASSERT_EQ(a.lock(kFar, 1, LockKind::kShared, false), IoResult::kOk);
  EXPECT_EQ(b.lock(kFar, 1, LockKind::kShared, false), IoResult::kOk);
  File c = open_rw();
  EXPECT_EQ(c.lock(kFar, 1, LockKind::kExclusive, false), IoResult::kWouldBlock);
  ASSERT_EQ(a.unlock(kFar, 1), IoResult::kOk);
  EXPECT_EQ(c.lock(kFar, 1, LockKind::kExclusive, false), IoResult::kWouldBlock);  // b still holds
  ASSERT_EQ(b.unlock(kFar, 1), IoResult::kOk);
  EXPECT_EQ(c.lock(kFar, 1, LockKind::kExclusive, false), IoResult::kOk);
  // The roles are now reversed: a gave up its shared lock earlier and is kept out by c like any
  // other open.
  EXPECT_EQ(a.lock(kFar, 1, LockKind::kShared, false), IoResult::kWouldBlock);
}

TEST_F(Win32FileIo, LocksOfDifferentRangesAreIndependent) {
  File a = open_rw(), b = open_rw();
  ASSERT_EQ(a.lock(kFar, 1, LockKind::kExclusive, false), IoResult::kOk);
  // The ranges are one byte each at neighbouring offsets, so they touch without overlapping.
  EXPECT_EQ(b.lock(kFar + 1, 1, LockKind::kExclusive, false), IoResult::kOk);
}

TEST_F(Win32FileIo, LockingAHeldRangeAgainNeedsOneUnlock) {
  File a = open_rw(), b = open_rw();
  ASSERT_EQ(a.lock(kFar, 1, LockKind::kShared, true), IoResult::kOk);
  // Windows counts every lock granted to a handle and wants an unlock for each. The single unlock
  // below is enough only if the file layer does not stack a second lock on a range it already
  // holds.
  ASSERT_EQ(a.lock(kFar, 1, LockKind::kShared, true), IoResult::kOk);
  ASSERT_EQ(a.unlock(kFar, 1), IoResult::kOk);
  EXPECT_EQ(b.lock(kFar, 1, LockKind::kExclusive, false), IoResult::kOk);
}

TEST_F(Win32FileIo, ASharedLockHeldAloneBecomesExclusive) {
  File a = open_rw(), b = open_rw();
  ASSERT_EQ(a.lock(kFar, 1, LockKind::kShared, true), IoResult::kOk);
  // On Windows an exclusive request conflicts even with a shared lock of the same handle, so this
  // change cannot be done by simply adding a second lock on top. b being refused and then admitted
  // shows that the lock became exclusive and that one unlock ends it.
  ASSERT_EQ(a.lock(kFar, 1, LockKind::kExclusive, false), IoResult::kOk);
  EXPECT_EQ(b.lock(kFar, 1, LockKind::kShared, false), IoResult::kWouldBlock);
  ASSERT_EQ(a.unlock(kFar, 1), IoResult::kOk);
  EXPECT_EQ(b.lock(kFar, 1, LockKind::kShared, false), IoResult::kOk);
}

TEST_F(Win32FileIo, AFailedConversionKeepsTheSharedLock) {
  File a = open_rw(), b = open_rw(), c = open_rw();
  ASSERT_EQ(a.lock(kFar, 1, LockKind::kShared, true), IoResult::kOk);
  ASSERT_EQ(b.lock(kFar, 1, LockKind::kShared, true), IoResult::kOk);
  EXPECT_EQ(a.lock(kFar, 1, LockKind::kExclusive, false), IoResult::kWouldBlock);
  // b has to let go first; otherwise the refusal of c below could be b's doing and would say
  // nothing about a.
  ASSERT_EQ(b.unlock(kFar, 1), IoResult::kOk);
  // a still holds its shared lock: c cannot take the range exclusively.
  EXPECT_EQ(c.lock(kFar, 1, LockKind::kExclusive, false), IoResult::kWouldBlock);
  ASSERT_EQ(a.unlock(kFar, 1), IoResult::kOk);
  EXPECT_EQ(c.lock(kFar, 1, LockKind::kExclusive, false), IoResult::kOk);
}

TEST_F(Win32FileIo, AnExclusiveLockBecomesSharedWithoutLettingAWriterIn) {
  File a = open_rw(), b = open_rw(), c = open_rw();
  ASSERT_EQ(a.lock(kFar, 1, LockKind::kExclusive, true), IoResult::kOk);
  ASSERT_EQ(a.lock(kFar, 1, LockKind::kShared, true), IoResult::kOk);
  // b being admitted shows that nothing is left of a's exclusive lock, while c stays shut out as
  // long as shared holders remain.
  EXPECT_EQ(b.lock(kFar, 1, LockKind::kShared, false), IoResult::kOk);
  EXPECT_EQ(c.lock(kFar, 1, LockKind::kExclusive, false), IoResult::kWouldBlock);
  // One unlock of each shared holder frees the range.
  ASSERT_EQ(a.unlock(kFar, 1), IoResult::kOk);
  ASSERT_EQ(b.unlock(kFar, 1), IoResult::kOk);
  EXPECT_EQ(c.lock(kFar, 1, LockKind::kExclusive, false), IoResult::kOk);
}

TEST_F(Win32FileIo, ClosingReleasesTheLocksAndUnlockingNothingIsHarmless) {
  File b = open_rw();
  {
    File a = open_rw();
    ASSERT_EQ(a.lock(kFar, 1, LockKind::kExclusive, true), IoResult::kOk);
    ASSERT_EQ(a.lock(kFar + 1, 1, LockKind::kShared, true), IoResult::kOk);
    // Shows the lock in force before a closes, so that b's success afterwards can be put down to
    // the close.
    EXPECT_EQ(b.lock(kFar, 1, LockKind::kShared, false), IoResult::kWouldBlock);
  }
  // b never locked this byte, and unlocking it still returns kOk, so a caller may unlock without
  // first knowing whether it holds the range.
  EXPECT_EQ(b.unlock(kFar + 5, 1), IoResult::kOk);
  EXPECT_EQ(b.lock(kFar, 1, LockKind::kExclusive, false), IoResult::kOk);
  // The close has to release every range a held, the shared one as well as the exclusive one.
  EXPECT_EQ(b.lock(kFar + 1, 1, LockKind::kExclusive, false), IoResult::kOk);
}

}  // namespace
}  // namespace kestrilo::os
