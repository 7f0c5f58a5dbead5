// The line-sequential organisation: text files read line by line (the work
// configuration file). Input only.
//
// Read next places the next line without its line end (LF, and a CR just
// before it) at the start of the record area, whose length is the FCD's
// maximum record length, and spaces after it; the current record length
// gets the line's length. A line longer than the record area is cut at the
// area's end, the rest of that line is skipped, and the status is "04" (a
// success whose record did not fit). "10" after the last line.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#include "platform/file_handler.h"
#include "platform/fcd/file_name.h"

namespace kestrilo::platform {

class LineReader {
 public:
  explicit LineReader(std::FILE* f) : file_(f) {}
  ~LineReader() { std::fclose(file_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads the next line into area (capacity bytes), space-filled.
  FileStatus read_line(std::uint8_t* area, std::size_t capacity, std::size_t& length) {
    std::size_t n = 0;
    bool cut = false;
    auto put = [&](int c) {
      if (n < capacity) {
        area[n++] = static_cast<std::uint8_t>(c);
      } else {
        cut = true;
      }
    };
    bool any = false;
    bool pending_cr = false;  // a CR is the line end's only when LF follows it
    for (int c = std::fgetc(file_); c != EOF; c = std::fgetc(file_)) {
      any = true;
      if (c == '\n') {
        pending_cr = false;
        break;
      }
      if (pending_cr) put('\r');
      pending_cr = c == '\r';
      if (!pending_cr) put(c);
    }
    if (pending_cr) put('\r');
    if (std::ferror(file_)) return st::kIoError;
    if (!any) return st::kAtEnd;
    std::memset(area + n, ' ', capacity - n);
    length = n;
    return cut ? st::kRecordTooLong : st::kSuccess;
  }

 private:
  std::FILE* file_;
};

namespace {

void open_input(Fcd& fcd) {
  if (fcd.is_open()) {
    fcd.set_status(st::kAlreadyOpen);
    return;
  }
  if (fcd.file_name() == nullptr) {
    fcd.set_status(st::kFileMissing);
    return;
  }
  const std::string path = host_path(fcd.file_name(), fcd.be16(fcd::kNameAreaSize));
  if (path.empty()) {
    fcd.set_status(st::kFileMissing);
    return;
  }
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    fcd.set_status(st::kNotPermitted);
    return;
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    fcd.set_status(errno == ENOENT || errno == ENOTDIR ? st::kFileMissing : st::kNotPermitted);
    return;
  }
  fcd.line_reader = new (std::nothrow) LineReader(f);
  if (fcd.line_reader == nullptr) {
    std::fclose(f);
    fcd.set_status(st::kIoError);
    return;
  }
  fcd.set_byte(fcd::kOpenMode, fcd::kOpenInput);
  fcd.set_status(st::kSuccess);
}

void read_next(Fcd& fcd) {
  if (!fcd.is_open() || fcd.line_reader == nullptr) {
    fcd.set_status(st::kReadNotOpen);
    return;
  }
  std::size_t length = 0;
  const std::size_t capacity = fcd.be16(fcd::kMaxRecordLength);
  FileStatus s = fcd.line_reader->read_line(fcd.record_area(), fcd.record_area() ? capacity : 0, length);
  if (s.ok()) fcd.set_be16(fcd::kCurRecordLength, static_cast<std::uint16_t>(length));
  fcd.set_status(s);
}

void close(Fcd& fcd) {
  if (!fcd.is_open()) {
    fcd.set_status(st::kCloseNotOpen);
    return;
  }
  release_line_reader(fcd);
  fcd.set_byte(fcd::kOpenMode, fcd::kClosed);
  fcd.set_status(st::kSuccess);
}

}  // namespace

void line_sequential_handler(OpCode op, Fcd& fcd) {
  if (op == op::kOpenInput) {
    open_input(fcd);
  } else if (op == op::kReadNext) {
    read_next(fcd);
  } else if (op == op::kClose) {
    close(fcd);
  } else if (op == op::kWrite) {
    fcd.set_status(st::kWriteNotOpen);  // never open for output
  } else if (op == op::kRewrite || op == op::kDelete) {
    fcd.set_status(st::kRewriteNotOpen);
  } else {
    fcd.set_status(st::kBadOperation);  // update, keyed and positioned access are the indexed file's
  }
}

void release_line_reader(Fcd& fcd) {
  delete fcd.line_reader;
  fcd.line_reader = nullptr;
}

}  // namespace kestrilo::platform
