/*
 * Builds the error objects of the call layer, each with a kind, a status code, a message and a
 * ready HTML page. The constructor settles the message first and then renders the page from it,
 * while throw_error goes from a numeric kind to the matching exception type. The page passes its
 * message through UTF-8 repair and then HTML escaping.
 */
#include "comm/exception.hpp"

#include "comm/reason_phrases.hpp"
#include "json/utf8_text.hpp"

namespace comm {
namespace {

std::string build_page(std::int32_t kind, std::uint32_t code, const std::string& message) {
  std::string phrase = reason_phrase(code);
  // Codes without a known phrase still get a title and heading.
  if (phrase.empty()) phrase = "Invalid Error Code";
  // The page is sent: a message that quotes a name from outside is shown as valid UTF-8.
  std::string shown;
  // Runs before html_escape, which copies bytes it does not recognise unchanged and so would let
  // invalid UTF-8 through.
  json::append_valid_utf8(message, shown);
  return "<html><head><title>" + std::to_string(code) + " " + phrase + "</title></head>\n" +
         "<body><h1>" + phrase + "</h1>\n" + "<p><code>" + std::to_string(kind) + "</code> " +
         html_escape(shown) + "</p>\n" + "</body></html>\n";
}

}  // namespace

// The empty message makes the main constructor fall back to the text of the kind.
exception::exception(std::int32_t kind, std::uint32_t code) : exception(kind, code, {}) {}

exception::exception(std::int32_t kind, std::uint32_t code, const std::string& message,
                     const std::string* cause)
    : kind_(kind), message_(message.empty() ? name_of(kind) : message), code_(code) {
  // Appended after the default text is chosen, so an empty message with kind NOT_FOUND_ERROR and
  // cause "x" gives "item not found (was: x)".
  if (cause != nullptr) message_ += " (was: " + *cause + ")";
  // Must stay last: the page is a copy of the message at this point and does not follow later
  // changes.
  page_ = build_page(kind_, code_, message_);
}

const char* exception::name_of(std::int32_t kind) {
  switch (kind) {
    case MALFORMED_CALL:
      return "method or args is missing or have incorrect type";
    case METHOD_NOT_FOUND:
      return "method not found";
    case PERMISSION_DENIED:
      return "permission denied";
    case MAX_REPLY_SIZE_EXCEEDED:
      return "call succeeded but reply is too large";
    case LOGIC_ERROR:
      return "logic error; probably an invalid argument";
    case RUNTIME_ERROR:
      return "runtime error";
    case UNKNOWN_ERROR:
      return "unknown error";
    case HANDLE_ERROR:
      return "handle error";
    case NOT_FOUND_ERROR:
      return "item not found";
    case CONNECTION_FAILURE:
      return "connection failed";
    case CALL_TIMEOUT:
      return "call timed out";
    case CALL_INTERRUPTED:
      return "call interrupted";
    case DATA_ERROR:
      return "error while processing input data";
    default:
      return "invalid code";
  }
}

// Never returns normally. Each kind with a case has its own type, so callers can catch one sort of
// error; a new kind needs a case here and in name_of.
void throw_error(const std::string& message, std::int32_t kind) {
  switch (kind) {
    case exception::MALFORMED_CALL:
      throw malformed_call(message);
    case exception::METHOD_NOT_FOUND:
      throw method_not_found(message);
    case exception::PERMISSION_DENIED:
      throw permission_denied(message);
    case exception::MAX_REPLY_SIZE_EXCEEDED:
      throw max_reply_size_exceeded(message);
    case exception::LOGIC_ERROR:
      throw logic_error(message);
    case exception::RUNTIME_ERROR:
      throw runtime_error(message);
    case exception::UNKNOWN_ERROR:
      throw unknown_error(message);
    case exception::HANDLE_ERROR:
      throw handle_error(message);
    case exception::NOT_FOUND_ERROR:
      throw not_found_error(message);
    case exception::CONNECTION_FAILURE:
      throw connection_failure(message);
    case exception::CALL_TIMEOUT:
      throw call_timeout(message);
    case exception::CALL_INTERRUPTED:
      throw call_interrupted(message);
    case exception::DATA_ERROR:
      throw data_error(message);
    default: {
      // The thrown type no longer tells which kind was asked for, so the number is kept in the
      // text; the message follows only if there is one, which avoids a trailing space.
      std::string text = "unknown error: " + std::to_string(kind);
      if (!message.empty()) text += " " + message;
      throw unknown_error(text);
    }
  }
}

// Works in one pass, so the ampersands it writes are not escaped again. Going byte by byte does
// not split UTF-8 text, as bytes of multi-byte characters never equal these five ASCII characters.
std::string html_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace comm
