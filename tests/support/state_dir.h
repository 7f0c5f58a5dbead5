// A fresh state directory for a test: a temporary directory that becomes the
// current directory (KAZWRK.INI is looked up by its bare name there) and
// holds a KAZWRK.INI naming a data directory inside it. Removed afterwards.
// When KESTRILO_POSTGRES chooses PostgreSQL, the state file is a table in a
// schema of the directory's own instead (postgres_schema.h).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <unistd.h>

#include "platform/indexed/file/indexed_file.h"
#include "tests/support/postgres_schema.h"

namespace kestrilo::testing {

class StateDir {
 public:
  explicit StateDir(bool write_ini = true) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrilo-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    root_ = tmpl;
    data_ = root_ / "data";
    std::filesystem::create_directory(data_);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(root_);
    if (write_ini) write_ini_lines("KAZWRK=" + data_.string() + "\n");
  }
  ~StateDir() {
    // Opens that the pool keeps would hold the pair's files: on Windows the
    // files could then not go, nor the directory.
    indexed::close_pooled_opens();
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(root_, ec);
  }
  StateDir(const StateDir&) = delete;
  StateDir& operator=(const StateDir&) = delete;

  // Binary, so that the lines keep the line ends the test wrote on every system.
  void write_ini_lines(const std::string& text) const {
    std::ofstream(root_ / "KAZWRK.INI", std::ios::binary) << text;
  }
  void remove_ini() const { std::filesystem::remove(root_ / "KAZWRK.INI"); }

  const std::filesystem::path& root() const { return root_; }
  // True when the state file lives in PostgreSQL, not in data().
  bool on_postgres() const { return schema_.active(); }
  const PostgresSchema& schema() const { return schema_; }
  const std::filesystem::path& data() const { return data_; }
  std::filesystem::path data_file() const { return data_ / "KESTRILO.DAT"; }
  std::filesystem::path index_file() const { return data_ / "KESTRILO.IDX"; }

 private:
  std::filesystem::path root_, data_, previous_;
  PostgresSchema schema_;
};

}  // namespace kestrilo::testing
