// The texts of the log line prefix and of the date line, and the escaping of a record's text.
// Pure functions; any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "applog/logger.hpp"

namespace applog {

// Appends "- HH:MM:SS.mmm LABEL LEVEL: " and, for levels 4 and above, level-2 tabs.
// `time_of_day` is the local time since midnight; milliseconds are truncated, not rounded.
// `label` is written as given (the caller pads it).
void append_line_prefix(std::string& out, std::chrono::microseconds time_of_day,
                        std::string_view label, log_level level);

// "- Tue, 05 Mar 2013\n" for the local calendar day `day` (English names).
std::string date_line_text(std::chrono::sys_days day);

// Appends `text` to a record's line with what must not reach a terminal or a viewer raw written
// escaped: "\\n", "\\r", "\\x1b" for the C0 controls and DEL; "\\u009b" for a C1 control and
// "\\u2028" for the line and paragraph separators and the bidirectional controls (U+202A ...
// U+202E, U+2066 ... U+2069); "\\xff" for each byte that is not part of a valid UTF-8 sequence
// (overlong forms and surrogates included).  Other UTF-8 text stays as it is.  A character that
// the end of `text` cuts short is left raw at the end of `out`, where the next text may complete
// it; finish_escaped escapes it when none does.  A tab stays: it neither starts a line nor drives
// a terminal.  With `own_lines`, line feeds and carriage returns stay too (see applog::lines).
void append_escaped(std::string& out, std::string_view text, bool own_lines);

// Ends a line made by append_escaped: the bytes of a character left cut short at its end are
// written escaped ("\\xe2").
void finish_escaped(std::string& out);

// "MAIN" → "MAIN    ": blanks on the right up to 8 characters, longer names kept whole.
std::string padded_label(std::string_view name);

}  // namespace applog
