#include "platform/fcd/file_name.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrilo::platform {
namespace {

struct NameCase {
  std::string field;  // padded to 256 with spaces by the test
  std::string path;
};

TEST(HostPath, NameFieldToPosixPath) {
  const NameCase cases[] = {
      {"KAZWRK.INI", "KAZWRK.INI"},
      {"/var/lib/app/KESTRILO.DAT", "/var/lib/app/KESTRILO.DAT"},
      {"C:\\DATA\\KESTRILO.DAT", "C:/DATA/KESTRILO.DAT"},
      {"\"C:\\State Data\\\"KESTRILO.DAT", "C:/State Data/KESTRILO.DAT"},
      {"\"/tmp/a b/\"KESTRILO.IDX", "/tmp/a b/KESTRILO.IDX"},
      {"\" /x/\"KESTRILO.DAT", " /x/KESTRILO.DAT"},  // a leading space kept inside the quotes
      {"dir with space/name", "dir with space/name"},
      {"\"unclosed/name", "\"unclosed/name"},
      // The last quote closes: quotes inside the directory are its own.
      {"\"sp ace\"\\\"KESTRILO.DAT", "sp ace\"/KESTRILO.DAT"},
      {"\"\"ab\"c\\\"KESTRILO.SUM", "\"ab\"c/KESTRILO.SUM"},
      {"\"a\"b c\\\"KESTRILO.IDX", "a\"b c/KESTRILO.IDX"},
      {"", ""},
      {std::string("abc\0def", 7), "abc"},
      // Spaces at the end are dropped however many there are, inner ones kept.
      {std::string("ab        \0xyz", 14), "ab"},
      {std::string("ab       \0xyz", 13), "ab"},
      {"a        b", "a        b"},
      {"12345678", "12345678"},
      {"123456789", "123456789"},
      {"        x", "        x"},
      {std::string(256, 'n'), std::string(256, 'n')},
  };
  for (const auto& c : cases) {
    std::string field = c.field;
    field.resize(256, ' ');
    EXPECT_EQ(host_path(field.data(), field.size()), c.path) << c.field;
  }
}

TEST(HostPath, OnlyTheGivenLengthIsName) {
  const std::string field = "abc   trailing";
  EXPECT_EQ(host_path(field.data(), 6), "abc");
  EXPECT_EQ(host_path(field.data(), field.size()), "abc   trailing");
}

}  // namespace
}  // namespace kestrilo::platform
