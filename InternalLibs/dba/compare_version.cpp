#include "dba/compare_version.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

#include "dba/sqlite_error.hpp"

namespace dba {
namespace {

bool is_separator(char c) {
  // The punctuation class of the classic locale: printable ASCII that is neither a letter, a
  // digit nor a blank.  Spelled out so that the process locale cannot change it.
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

std::optional<std::vector<std::uint32_t>> split_version(std::string_view text) {
  std::vector<std::uint32_t> parts;
  if (text.empty()) return parts;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = pos;
    while (end < text.size() && !is_separator(text[end])) ++end;
    const std::string_view part = text.substr(pos, end - pos);
    std::uint32_t number = 0;
    const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), number);
    if (part.empty() || ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
    parts.push_back(number);
    if (end == text.size()) break;
    while (end < text.size() && is_separator(text[end])) ++end;
    pos = end;  // a trailing separator leaves an empty last part, which is refused above
  }
  return parts;
}

void compare_version_sql(sqlite3_context* context, int argc, sqlite3_value** argv) {
  // SQLite checks the argument count against the registration; this can only fire if the
  // registration below changes.
  if (argc != 2) {
    sqlite3_result_error(context, "argc==2", -1);
    return;
  }
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  auto text = [](sqlite3_value* value) {
    const auto* chars = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return std::string_view(chars ? chars : "",
                            static_cast<std::size_t>(sqlite3_value_bytes(value)));
  };
  try {
    const std::optional<int> result = compare_versions(text(argv[0]), text(argv[1]));
    if (!result) {
      sqlite3_result_error(context, "compare_version: not a version number", -1);
      return;
    }
    sqlite3_result_int(context, *result);
  } catch (const std::bad_alloc&) {
    // Nothing may unwind through SQLite.
    sqlite3_result_error_nomem(context);
  }
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto pa = split_version(a);
  const auto pb = split_version(b);
  if (!pa || !pb) return std::nullopt;
  const std::size_t common = std::min(pa->size(), pb->size());
  for (std::size_t i = 0; i < common; ++i)
    if ((*pa)[i] != (*pb)[i]) return (*pa)[i] < (*pb)[i] ? -1 : 1;
  if (pa->size() == pb->size()) return 0;
  return pa->size() < pb->size() ? -1 : 1;
}

void register_compare_version(sqlite3* handle) {
  const int rc = sqlite3_create_function_v2(
      handle, "compare_version", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
      compare_version_sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) sqlite::throw_error(std::string(sqlite3_errmsg(handle)), rc);
}

}  // namespace dba
