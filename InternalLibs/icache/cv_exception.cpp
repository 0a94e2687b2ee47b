/*
 * Turns an OpenCV error report into a thrown cvException once the callback is registered.
 */
#include "icache/cv_exception.hpp"

#include <opencv2/core/core_c.h>

#include <opencv2/core.hpp>

int throw_cv_error(int status, const char* function, const char* message, const char* file,
                   int line, void*) {
  cvSetErrStatus(0);
  std::string text = cvErrorStr(status);
  text += " (";
  // Null and empty both get fixed text, since appending a null pointer to a std::string is
  // undefined.
  text += message && *message ? message : "no description";
  text += ") in function ";
  text += function && *function ? function : "<unknown>";
  text += ", ";
  if (file) text += file;
  text += '(';
  text += std::to_string(line);
  text += ')';
  throw cvException(std::move(text));
}

void install_cv_error_redirect() { cv::redirectError(throw_cv_error); }
