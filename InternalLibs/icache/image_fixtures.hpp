// Small image files for the tests, written with the codec libraries themselves.  Every
// pixel gets its own colour, so mistakes of channel order or orientation show.
#pragma once

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <opencv2/core.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace icache::testing {

struct rgb {
  int r, g, b;
};

// A distinct colour for every pixel of images up to 32 × 32.
inline rgb pixel_colour(int x, int y) { return {x * 7 + 3, y * 7 + 5, 255 - (x + y) * 3}; }
// Flat 8 × 8 blocks, so that a lossy JPEG keeps each block's colour within a few levels.
inline rgb block_colour(int x, int y) {
  const int bx = x / 8, by = y / 8;
  return {bx * 60 + 20, by * 90 + 30, 230 - bx * 50};
}

// Busy detail everywhere, so that most of a JPEG of it is scan data, not tables.
inline rgb noise_colour(int x, int y) {
  const unsigned h = static_cast<unsigned>(x) * 73856093u ^ static_cast<unsigned>(y) * 19349663u;
  return {static_cast<int>(h % 256), static_cast<int>((h >> 8) % 256),
          static_cast<int>((h >> 16) % 256)};
}

// A 3-channel B, G, R image of the given pattern.
inline cv::Mat bgr_image(int width, int height, rgb (*pattern)(int, int)) {
  cv::Mat m(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const rgb c = pattern(x, y);
      m.at<cv::Vec3b>(y, x) = cv::Vec3b(c.b, c.g, c.r);
    }
  return m;
}

enum class jpeg_kind { baseline, progressive, gray, cmyk };

// Writes a JPEG of the pattern (gray: its red value; cmyk: Adobe's inverted inks, k = 255
// on the left half and 128 on the right half).  No chroma subsampling.
inline void write_jpeg(const std::string& path, int width, int height, jpeg_kind kind,
                       rgb (*pattern)(int, int) = block_colour) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  FILE* f = std::fopen(path.c_str(), "wb");
  jpeg_stdio_dest(&c, f);
  c.image_width = width;
  c.image_height = height;
  c.input_components = kind == jpeg_kind::gray ? 1 : kind == jpeg_kind::cmyk ? 4 : 3;
  c.in_color_space = kind == jpeg_kind::gray   ? JCS_GRAYSCALE
                     : kind == jpeg_kind::cmyk ? JCS_CMYK
                                               : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 100, TRUE);
  for (int i = 0; i < c.num_components; ++i)
    c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  if (kind == jpeg_kind::progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<JSAMPLE> row(width * c.input_components);
  while (c.next_scanline < c.image_height) {
    const int y = static_cast<int>(c.next_scanline);
    for (int x = 0; x < width; ++x) {
      const rgb p = pattern(x, y);
      JSAMPLE* o = &row[x * c.input_components];
      if (kind == jpeg_kind::gray) {
        o[0] = p.r;
      } else if (kind == jpeg_kind::cmyk) {
        o[0] = p.r, o[1] = p.g, o[2] = p.b, o[3] = x < width / 2 ? 255 : 128;
      } else {
        o[0] = p.r, o[1] = p.g, o[2] = p.b;
      }
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
}

// Writes a PNG from raw rows already in the colour type's layout.
inline void write_png(const std::string& path, int width, int height, int colour_type,
                      int bit_depth, const std::vector<std::vector<unsigned char>>& rows,
                      const std::vector<png_color>& palette = {},
                      const std::vector<unsigned char>& trns = {}, bool interlaced = false) {
  FILE* f = std::fopen(path.c_str(), "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, width, height, bit_depth, colour_type,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  if (!trns.empty()) png_set_tRNS(png, info, trns.data(), static_cast<int>(trns.size()), nullptr);
  png_write_info(png, info);
  std::vector<png_bytep> ptrs;
  for (auto& r : rows) ptrs.push_back(const_cast<png_bytep>(r.data()));
  png_write_image(png, ptrs.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

// Writes an RGB TIFF of pixel_colour, little- or big-endian, in strips or 16 × 16 tiles.
inline void write_tiff(const std::string& path, int width, int height, bool big_endian,
                       bool tiled) {
  TIFF* t = TIFFOpen(path.c_str(), big_endian ? "wb" : "wl");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  if (tiled) {
    const int tile = 16;
    TIFFSetField(t, TIFFTAG_TILEWIDTH, tile);
    TIFFSetField(t, TIFFTAG_TILELENGTH, tile);
    std::vector<unsigned char> buf(tile * tile * 3);
    for (int ty = 0; ty < height; ty += tile)
      for (int tx = 0; tx < width; tx += tile) {
        for (int y = 0; y < tile; ++y)
          for (int x = 0; x < tile; ++x) {
            const rgb p = pixel_colour(std::min(tx + x, width - 1), std::min(ty + y, height - 1));
            unsigned char* o = &buf[(y * tile + x) * 3];
            o[0] = p.r, o[1] = p.g, o[2] = p.b;
          }
        TIFFWriteTile(t, buf.data(), tx, ty, 0, 0);
      }
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4);
    std::vector<unsigned char> row(width * 3);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const rgb p = pixel_colour(x, y);
        row[x * 3] = p.r, row[x * 3 + 1] = p.g, row[x * 3 + 2] = p.b;
      }
      TIFFWriteScanline(t, row.data(), y, 0);
    }
  }
  TIFFClose(t);
}

// Parses the binary PPM (P6) or PGM (P5) that djpeg writes.
struct pnm {
  int width = 0, height = 0, channels = 0;
  std::vector<unsigned char> pixels;
};
inline pnm parse_pnm(const std::string& bytes) {
  pnm out;
  std::istringstream in(bytes);
  std::string magic;
  int maxval = 0;
  in >> magic >> out.width >> out.height >> maxval;
  in.get();
  out.channels = magic == "P6" ? 3 : 1;
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * out.channels);
  in.read(reinterpret_cast<char*>(out.pixels.data()),
          static_cast<std::streamsize>(out.pixels.size()));
  if (!in || (magic != "P6" && magic != "P5")) out.width = out.height = 0;
  return out;
}

}  // namespace icache::testing
