// While the object lives, this process keeps the state file in a schema
// of its own on the server that KESTRILO_POSTGRES names (when it names
// one), so that tests running side by side never meet in the table. The
// schema goes with the object.
#pragma once

#include <unistd.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/postgres/postgres.h"

namespace kestrilo::testing {

class PostgresSchema {
 public:
  PostgresSchema() {
    if (!postgres::chosen()) return;
    static std::atomic<unsigned> counter{0};
    base_ = postgres::hooks::settings();
    base_->server_options.clear();
    name_ = "kestrilo_test_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    std::string error;
    if (!postgres::run_sql(*base_, "DROP SCHEMA IF EXISTS " + name_ + " CASCADE; CREATE SCHEMA " + name_, &error))
      throw std::runtime_error("cannot create the test schema: " + error);
    previous_ = postgres::hooks::set_settings(postgres::Settings{base_->conninfo, "-csearch_path=" + name_});
  }
  ~PostgresSchema() {
    if (!base_) return;
    postgres::hooks::set_settings(previous_);
    postgres::run_sql(*base_, "DROP SCHEMA IF EXISTS " + name_ + " CASCADE");
  }
  PostgresSchema(const PostgresSchema&) = delete;
  PostgresSchema& operator=(const PostgresSchema&) = delete;

  bool active() const { return base_.has_value(); }
  const std::string& name() const { return name_; }
  // The connection string with this schema first in the search path, for
  // processes of a test that connect by themselves.
  std::string settings_text() const { return base_ ? base_->conninfo + " options=-csearch_path=" + name_ : ""; }

 private:
  std::optional<postgres::Settings> base_;
  std::optional<postgres::Settings> previous_;
  std::string name_;
};

}  // namespace kestrilo::testing
