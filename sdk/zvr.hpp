// The face library's exported C interface. Every function begins with zvr_ and returns an
// integer result code; 0 is success.
#pragma once

#define ZVR_API extern "C" __attribute__((visibility("default")))

ZVR_API const char* zvr_error_message(int code);
