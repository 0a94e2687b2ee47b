// comm::exception: every failure that crosses an RPC conversation.
//
// The kind (1 to 13) is the "code" of an error reply; each kind has an HTTP status used when the
// call came over HTTP, and every exception carries its HTML error page.  Method handlers throw
// the subclasses (one per kind, no members of their own) so that callers can catch one kind;
// throw_error turns an error reply back into the right subclass.
//
// The page shows the message HTML-escaped: messages may quote what a peer sent.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace comm {

class exception : public std::exception {
 public:
  enum kind_type {
    MALFORMED_CALL = 1,
    METHOD_NOT_FOUND = 2,
    PERMISSION_DENIED = 3,
    MAX_REPLY_SIZE_EXCEEDED = 4,
    LOGIC_ERROR = 5,
    RUNTIME_ERROR = 6,
    UNKNOWN_ERROR = 7,
    HANDLE_ERROR = 8,
    NOT_FOUND_ERROR = 9,
    CONNECTION_FAILURE = 10,
    CALL_TIMEOUT = 11,
    CALL_INTERRUPTED = 12,
    DATA_ERROR = 13
  };

  // The kind's own text as message.
  exception(std::int32_t kind, std::uint32_t code);
  // `message` (the kind's text when empty), then " (was: " + cause + ")" when `cause` is set.
  exception(std::int32_t kind, std::uint32_t code, const std::string& message,
            const std::string* cause = nullptr);

  // The text of a kind; "invalid code" outside 1 to 13.
  static const char* name_of(std::int32_t kind);

  const char* what() const noexcept override { return message_.c_str(); }
  std::int32_t kind() const { return kind_; }
  std::uint32_t code() const { return code_; }
  const std::string& page() const { return page_; }

 private:
  std::int32_t kind_;
  std::string message_;
  std::uint32_t code_;
  std::string page_;
};

namespace detail {
template <std::int32_t Kind, std::uint32_t Code>
class exception_of_kind : public exception {
 public:
  static constexpr std::int32_t kind_value = Kind;
  explicit exception_of_kind(const std::string& message = {}) : exception(Kind, Code, message) {}

 protected:
  exception_of_kind(const std::string& message, const std::string& cause)
      : exception(Kind, Code, message, &cause) {}
};

// The kinds that also take the std::exception that caused them.
template <std::int32_t Kind, std::uint32_t Code>
class exception_with_cause : public exception_of_kind<Kind, Code> {
 public:
  using exception_of_kind<Kind, Code>::exception_of_kind;
  exception_with_cause(const std::string& message, const std::exception& cause)
      : exception_of_kind<Kind, Code>(message, std::string(cause.what())) {}
};
}  // namespace detail

// clang-format off
class malformed_call : public detail::exception_of_kind<1, 400> { using exception_of_kind::exception_of_kind; };
class method_not_found : public detail::exception_of_kind<2, 405> { using exception_of_kind::exception_of_kind; };
class permission_denied : public detail::exception_of_kind<3, 403> { using exception_of_kind::exception_of_kind; };
class max_reply_size_exceeded : public detail::exception_of_kind<4, 509> { using exception_of_kind::exception_of_kind; };
class logic_error : public detail::exception_with_cause<5, 412> { using exception_with_cause::exception_with_cause; };
class runtime_error : public detail::exception_with_cause<6, 500> { using exception_with_cause::exception_with_cause; };
class unknown_error : public detail::exception_with_cause<7, 500> { using exception_with_cause::exception_with_cause; };
class handle_error : public detail::exception_of_kind<8, 410> { using exception_of_kind::exception_of_kind; };
class not_found_error : public detail::exception_of_kind<9, 404> { using exception_of_kind::exception_of_kind; };
class connection_failure : public detail::exception_of_kind<10, 503> { using exception_of_kind::exception_of_kind; };
class call_timeout : public detail::exception_of_kind<11, 504> { using exception_of_kind::exception_of_kind; };
class call_interrupted : public detail::exception_of_kind<12, 504> { using exception_of_kind::exception_of_kind; };
class data_error : public detail::exception_of_kind<13, 409> { using exception_of_kind::exception_of_kind; };
// clang-format on

// Throws the subclass of `kind` with `message`; outside 1 to 13, unknown_error with
// "unknown error: " + kind (+ " " + message when not empty).
[[noreturn]] void throw_error(const std::string& message, std::int32_t kind);

// `text` with &, <, >, " and ' written as character references.
std::string html_escape(const std::string& text);

}  // namespace comm
