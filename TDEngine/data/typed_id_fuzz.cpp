// Fuzz target of the readers of outside input in this folder: the JSON readers of every
// identifier type, the UI date text and the stored date text.  None may crash or raise anything
// but its documented errors.  The first byte picks the precision given to the date reader.
#include <boost/lexical_cast.hpp>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "applog/logger.hpp"
#include "applog/ostream_sink.hpp"
#include "json/decode_json.hpp"
#include "typed_id.hpp"
#include "variable_precision_date.hpp"

namespace {

// The reader must answer or throw one of its documented errors.
template <class Id>
void read_id(const json::value& v) {
  try {
    const Id id = Data::id_from_json<Id>(v);
    // What is written reads back.
    if (!id.is_null() && Data::id_from_json<Id>(Data::id_to_json(id)) != id) std::abort();
  } catch (const std::invalid_argument&) {
  } catch (const json::bad_get&) {
  } catch (const boost::bad_lexical_cast&) {
  }
}

template <class Id>
void test_id(const json::value& v) {
  (void)Data::is_json_id<Id>(v);  // never throws
  read_id<Id>(v);
}

void read_dates(const std::string& text, std::uint8_t selector) {
  try {
    std::optional<std::int64_t> precision;
    if (selector & 0x80) precision = static_cast<std::int8_t>(selector << 1) / 2;
    variable_precision_date::parse(text, precision);
  } catch (const std::exception&) {
  }
  try {
    using ops = dba::type_ops<variable_precision_date>;
    const variable_precision_date d = ops::from_text(text);
    // Once written, a date reads back to the same text.
    const std::string stored = ops::to_text(d).text;
    const bool special = d.time.is_special() || (d.second_time && d.second_time->is_special());
    if (!special && ops::to_text(ops::from_text(stored)).text != stored) std::abort();
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  applog::logger_instance();
  applog::remove_sink(applog::console_sink());  // rejected ids log at ERROR
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  read_dates(text, data[0]);
  Data::set_id_json_encoding(data[0]);
  json::value v;
  try {
    v = json::decode_json(text);
  } catch (const std::exception&) {
    v = json::value(text);  // still a string to read as an id
  }
  test_id<Data::Lib::AlbumId>(v);
  test_id<Data::Lib::ImageId>(v);
  test_id<Data::Lib::PersonId>(v);
  test_id<Data::User::PeerId>(v);
  test_id<Data::Temp::CallId>(v);
  read_id<Data::Lib::EmailId>(v);
  return 0;
}
