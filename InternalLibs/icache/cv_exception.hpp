// cvException: the one exception type of image code (decoders, encoders, pixel work).
// throw_cv_error: OpenCV's error callback that turns every OpenCV failure into a cvException.
#pragma once

#include <exception>
#include <string>

class cvException : public std::exception {
 public:
  explicit cvException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// OpenCV error callback (cv::ErrorCallback).  Raises cvException with the text
// "<status text> (<message>) in function <function>, <file>(<line>)"; never returns, so
// OpenCV's own exception is never thrown.  Register it once at start-up with
// install_cv_error_redirect().
[[noreturn]] int throw_cv_error(int status, const char* function, const char* message,
                                const char* file, int line, void* user_data);

// Registers throw_cv_error with cv::redirectError (no user data, previous callback dropped).
void install_cv_error_redirect();
