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

// Appends `text` to a record's line with its control characters escaped: "\\n", "\\r", "\\x1b"
// for the C0 controls and DEL, "\\u009b" for a C1 control in UTF-8 (also when its first byte
// ended the text appended before).  A tab stays: it neither starts a line nor drives a terminal.
// With `own_lines`, line feeds and carriage returns stay too (see applog::lines).
void append_escaped(std::string& out, std::string_view text, bool own_lines);

// "MAIN" → "MAIN    ": blanks on the right up to 8 characters, longer names kept whole.
std::string padded_label(std::string_view name);

}  // namespace applog
