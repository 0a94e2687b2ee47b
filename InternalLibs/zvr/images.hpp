// Bridges between the engine's pictures (cv::Mat, 8 bits a channel) and the face library's raw
// pixel records, the cut of a turned face box out of a raw image, and the geometry that places
// face boxes and landmarks.
//
// Geometry is single precision throughout. Points are (x right, y down) in pixels; angles are
// degrees. A box of size (w, h) centred at c and turned by a has the unit vectors
// u = (cos a, -sin a) along its rows and v = (sin a, cos a) down its columns.
//
// Every function may run on any thread; a raw record is used by one thread at a time.
#pragma once

#include <memory>
#include <opencv2/core.hpp>

#include "raw_image/raw_image.hpp"
#include "sdk/zvr.hpp"

namespace zvr {

using raw_image_ptr = std::shared_ptr<const zvr_raw_image_type>;

// A raw view of `image`'s pixels (no copy): gray for one channel, BGR for three; the view keeps
// a copy of the Mat header, so the pixels live as long as the view. Errors: assertion failure
// for a depth other than 8 bits; zvr::raw_image_error(2) (after an ERROR line "invalid number of
// channels: N") for other channel counts.
raw_image_ptr raw_image_from_iplimage(const cv::Mat& image);

// A Mat over `raw`'s pixels (no copy) that keeps `raw` alive: one channel for gray, three (BGR)
// otherwise. A raw image that is not gray is first converted to BGR in place (its rows keep their
// length); zvr::raw_image_error leaves it unchanged.
std::shared_ptr<const cv::Mat> iplimage_from_raw_image(const raw_image_ptr& raw);

// Converts `image` in place to BGR. Throws zvr::raw_image_error after the ERROR record.
void convert_raw_image(const raw_image_ptr& image);

// A new raw image of size (w + 0.5, h + 0.5) truncated, holding the box of `size` centred at
// `centre` turned by `angle`: each pixel the truncated mean of four samples half a pixel apart
// along u and v; samples outside the source are 128 in every channel. A centre outside the
// source is only logged at WARNING. Errors: std::invalid_argument "invalid dimensions" (a side
// below 1), "invalid color space" (a source colour space outside 0 to 4).
raw_image_ptr crop_raw_image(cv::Size2f size, const raw_image_ptr& source, cv::Point2f centre,
                             float angle);

// The four corners of the box of `size` centred at `centre` turned by `angle`: c -+ (w/2)u -+
// (h/2)v. For whole-pixel sizes these bound the area crop_raw_image samples.
void rotate_point(cv::Size2f size, cv::Point2f centre, cv::Point2f& top_left,
                  cv::Point2f& top_right, cv::Point2f& bottom_left, cv::Point2f& bottom_right,
                  float angle);

// Where image point `point` lies in the crop of that size, centre and angle:
// ((p - c)·u + w/2, (p - c)·v + h/2).
cv::Point2f rotate_offset(cv::Point2f point, cv::Point2f centre, cv::Size2f size, float angle);

// The face box of a face given by two eyes: below the eyes' midpoint, 3.1 x 3.8 eye distances,
// turned with the eye line; eyes closer than a pixel give a 1 x 1 box at angle 0 on the midpoint.
void face_box_from_eyes(cv::Point2f first_eye, cv::Point2f second_eye, cv::Point2f& centre,
                        cv::Size2f& size, float& angle);

// Multiplies every landmark's x and y by `factor`.
void scale_landmarks(zvr_landmark_list_type& list, float factor);

}  // namespace zvr
