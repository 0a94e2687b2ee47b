/* zentrova_raw_image: raw pixel buffers and their conversions between colour spaces.
 *
 * A zvr_raw_image_type describes rows of pixels: pixel (x, y) begins at
 * data + y * bytes_per_line + x * bytes_per_pixel. Buffers this library allocates (create, copy,
 * convert) have unpadded rows and are released only through this library. A record that points
 * at someone else's pixels is only read (source of copy or of a pairwise converter).
 *
 * Every function reports failure by an integer code (0 to 5) and never throws. The library has
 * no state: any function may run on any thread, as long as two threads do not use the same
 * record or buffer at once. Width, height and bytes_per_line are not validated beyond refusing
 * sizes that cannot be allocated (negative, or a byte count that does not fit in memory).
 */
#ifndef ZENTROVA_RAW_IMAGE_HPP
#define ZENTROVA_RAW_IMAGE_HPP

#ifdef __cplusplus
#define ZVR_RAW_IMAGE_API extern "C" __attribute__((visibility("default")))
#else
#define ZVR_RAW_IMAGE_API __attribute__((visibility("default")))
#endif

/* Colour spaces of a raw record. */
enum {
  ZVR_RAW_IMAGE_GRAY = 0, /* 1 byte: luminance */
  ZVR_RAW_IMAGE_RGB = 1,  /* 3 bytes: R, G, B */
  ZVR_RAW_IMAGE_BGR = 2,  /* 3 bytes: B, G, R */
  ZVR_RAW_IMAGE_ARGB = 3, /* little-endian word 0xAARRGGBB: bytes B, G, R, A (A written 255) */
  ZVR_RAW_IMAGE_YUV = 4   /* 3 bytes: Y, U, V (full range, U and V offset by 128) */
};

/* Result codes; zvr_raw_image_error_message gives their texts. */
enum {
  ZVR_RAW_IMAGE_SUCCESS = 0,
  ZVR_RAW_IMAGE_FAILURE = 1,             /* pairwise converter: records do not match */
  ZVR_RAW_IMAGE_INVALID_COLOR_SPACE = 2, /* convert: unknown colour space */
  ZVR_RAW_IMAGE_UNABLE_TO_READ_FILE = 3, /* not returned by this library */
  ZVR_RAW_IMAGE_UNABLE_TO_WRITE_FILE = 4,
  ZVR_RAW_IMAGE_OUT_OF_MEMORY = 5 /* create, copy, convert */
};

/* The raw pixel buffer record. Empty: data NULL and the four ints -1. */
typedef struct zvr_raw_image_type {
  unsigned char* data;
  int width;
  int height;
  int bytes_per_line;
  int color_space;
} zvr_raw_image_type;

/* Text of a result code; "not a valid error code" for any other value. */
ZVR_RAW_IMAGE_API const char* zvr_raw_image_error_message(int code);
/* 1, 3, 3, 4, 3 for colour spaces 0 to 4; -1 otherwise. */
ZVR_RAW_IMAGE_API int zvr_raw_image_bytes_per_pixel(int color_space);
/* Makes the record empty without releasing anything; returns image. */
ZVR_RAW_IMAGE_API zvr_raw_image_type* zvr_raw_image_invalidate(zvr_raw_image_type* image);
/* Releases the buffer of a record taken by value (NULL data allowed); the caller's record still
 * holds the released pointer, so a caller that keeps it invalidates it afterwards. */
ZVR_RAW_IMAGE_API void zvr_raw_image_free(zvr_raw_image_type image);
/* Releases the buffer, then makes the record empty. */
ZVR_RAW_IMAGE_API void zvr_raw_image_empty(zvr_raw_image_type* image);
/* Sets all five fields and allocates an uninitialised unpadded buffer. A buffer held before is
 * not released. Returns 0, or 5 (data NULL, other fields set) when it cannot allocate. */
ZVR_RAW_IMAGE_API int zvr_raw_image_create(zvr_raw_image_type* image, int width, int height,
                                           int color_space);
/* Allocates as create does, then copies height rows (bytes_per_line apart in data) into it. */
ZVR_RAW_IMAGE_API int zvr_raw_image_copy(zvr_raw_image_type* image, const unsigned char* data,
                                         int width, int height, int bytes_per_line,
                                         int color_space);
/* Converts the record in place: 0 (also at once when already in color_space), 2 for an unknown
 * colour space, 5 when out of memory; on failure the record is unchanged. */
ZVR_RAW_IMAGE_API int zvr_raw_image_convert(zvr_raw_image_type* image, int color_space);

/* Pairwise converters: destination first, holding a buffer of the right size. Each checks
 * equal widths, equal heights, the destination's and then the source's colour space; on any
 * mismatch it returns 1 and writes nothing. Rows are addressed through each record's own
 * bytes_per_line, so padded rows are accepted on either side. */
ZVR_RAW_IMAGE_API int zvr_raw_image_convert_gray_to_rgb_or_bgr(zvr_raw_image_type* dst,
                                                               const zvr_raw_image_type* src);
ZVR_RAW_IMAGE_API int zvr_raw_image_convert_gray_to_argb(zvr_raw_image_type* dst,
                                                         const zvr_raw_image_type* src);
ZVR_RAW_IMAGE_API int zvr_raw_image_convert_gray_to_yuv(zvr_raw_image_type* dst,
                                                        const zvr_raw_image_type* src);
ZVR_RAW_IMAGE_API int zvr_raw_image_convert_rgb_to_gray(zvr_raw_image_type* dst,
                                                        const zvr_raw_image_type* src);
ZVR_RAW_IMAGE_API int zvr_raw_image_convert_rgb_or_bgr(zvr_raw_image_type* dst,
                                                       const zvr_raw_image_type* src);
ZVR_RAW_IMAGE_API int zvr_raw_image_convert_rgb_to_argb(zvr_raw_image_type* dst,
                                                        const zvr_raw_image_type* src);
ZVR_RAW_IMAGE_API int zvr_raw_image_convert_rgb_to_yuv(zvr_raw_image_type* dst,
                                                       const zvr_raw_image_type* src);
ZVR_RAW_IMAGE_API int zvr_raw_image_convert_argb_to_rgb(zvr_raw_image_type* dst,
                                                        const zvr_raw_image_type* src);
ZVR_RAW_IMAGE_API int zvr_raw_image_convert_yuv_to_gray(zvr_raw_image_type* dst,
                                                        const zvr_raw_image_type* src);
ZVR_RAW_IMAGE_API int zvr_raw_image_convert_yuv_to_rgb(zvr_raw_image_type* dst,
                                                       const zvr_raw_image_type* src);

#endif /* ZENTROVA_RAW_IMAGE_HPP */
