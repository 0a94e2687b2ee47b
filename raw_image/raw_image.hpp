// The raw-image library: creates, copies and converts raw pixel buffers.
#pragma once

#define ZVR_RAW_IMAGE_API extern "C" __attribute__((visibility("default")))
