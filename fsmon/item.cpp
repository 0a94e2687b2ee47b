/*
 * Words one change as a line of text, chosen by its kind; the string form goes through the stream
 * operator, so both read alike.
 */
#include "fsmon/item.hpp"

#include <ostream>
#include <sstream>

namespace fsmon {

std::ostream& operator<<(std::ostream& out, const item& change) {
  switch (change.kind) {
    case NO_CHANGE:
      return out << "NO_CHANGE";
    case CREATE_FILE:
      return out << "CREATE_FILE '" << change.path << "'";
    case MODIFY_FILE:
      return out << "MODIFY_FILE '" << change.path << "'";
    case REMOVE_FILE:
      return out << "REMOVE_FILE '" << change.path << "'";
    case RENAME_FILE:
      // The new path comes first: a.jpg renamed to b.jpg prints RENAME_FILE 'b.jpg' -> 'a.jpg'.
      return out << "RENAME_FILE '" << change.path << "' -> '" << change.old_path << "'";
    case RENAME_DIR:
      return out << "RENAME_DIR '" << change.path << "' -> '" << change.old_path << "'";
    case CREATE_DIR:
      return out << "CREATE_DIR '" << change.path << "'";
    case REMOVE_DIR:
      return out << "REMOVE_DIR '" << change.path << "'";
    case REMOVE_ROOT:
      return out << "REMOVE_ROOT";
    case RENAME_ROOT:
      return out << "RENAME_ROOT -> ??";
    case RESCAN:
      return out << "RESCAN";
  }
  // Reached only by a value outside the enumeration, such as a number cast to it.
  return out << "UNKNOWN";
}

std::string to_string(const item& change) {
  std::ostringstream out;
  out << change;
  return out.str();
}

}  // namespace fsmon
