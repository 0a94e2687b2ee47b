// Text conversions at the edge of the engine.
//
// Inside the engine every string, file name and path is UTF-8.  UTF-16 appears only where an
// interface wants it (std::u16string here).  The "ANSI code page" of the face library's
// interface is UTF-8 on Linux.  Invalid input (malformed UTF-8, unpaired surrogates) gives an
// empty result; nothing is raised.
//
// All functions are pure and may run on any thread.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The code pages wide_to_narrow can produce; both are UTF-8 on Linux.
enum class code_page { utf8, ansi };

// `count` bytes of UTF-8, or -1 for a zero-terminated text (the terminator is not converted).
std::u16string utf8_to_wide(const char* bytes, int count);
std::u16string utf8_to_wide(std::string_view text);

// `count` UTF-16 units, or -1 for a zero-terminated text.
std::string wide_to_narrow(const char16_t* units, int count, code_page page);
std::string wide_to_utf8(std::u16string_view text);

// The length of the valid UTF-8 sequence at the start of `s` that encodes a code point above
// U+007F (2 to 4), or 0: an ASCII byte, a stray or cut sequence, an overlong form, a surrogate or
// more than U+10FFFF.
std::size_t utf8_sequence_length(std::string_view s);

// Appends the UTF-8 form of one code point.  Precondition: cp <= 0x10FFFF and not a surrogate.
void append_utf8(std::string& out, char32_t cp);
std::string wide_to_ansi(std::u16string_view text);

// The path's native text in UTF-16 (on Linux the native form keeps its forward slashes).
std::u16string to_native_wide_path(const std::filesystem::path& p);

// Opens the file named by a UTF-16 path with a mode such as "rb" or "wb"; nullptr when the path
// is invalid or the file cannot be opened (errno tells why).
std::FILE* fopen_wide(std::u16string_view path, const std::string& mode);

}  // namespace platform
