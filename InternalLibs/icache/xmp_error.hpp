// XMP_Error: a failure reported by the XMP toolkit, with the toolkit's error code.
#pragma once

#include <exception>
#include <string>

class XMP_Error : public std::exception {
 public:
  XMP_Error(int code, std::string message) : code_(code), message_(std::move(message)) {}
  int code() const noexcept { return code_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // The toolkit's last error on this thread, with `operation` named in the message.
  static XMP_Error last(const char* operation);

 private:
  int code_;
  std::string message_;
};
