// The public result codes' texts and the translation of internal codes. Constant data: safe
// from any thread.
#pragma once

namespace shared_internals {

inline constexpr int kPublicCodeCount = 135;

// The text of a public code 0 to 134, else nullptr.
const char* public_error_text(int code);
// The public code of an internal code of an Exception; 132 for a code with no name of its own.
int to_error_code(int internal_code);

}  // namespace shared_internals
