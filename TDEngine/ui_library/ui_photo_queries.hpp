// The read-only photo methods of every UI (the local desktop UI and a remote UI alike):
// listing the photos of a search or an album ("photos"), testing one photo against a search
// ("isPhotoInSearch"), counting ("photosCounts"), and how the photos spread over time
// ("photoSummary", "photosByDate").
//
// Each handler takes the call's object of named arguments, reads the open library inside one
// shared transaction and returns one JSON value; ids go out in the calling connection's form.
//
// Thread-safety: the handlers keep no state; any number may run at once on any threads.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>
#include <string>

#include "TDEngine/ui_core/ui.hpp"
#include "json/pull_types.hpp"
#include "json/value.hpp"

namespace Logic {

struct UI_PhotoQueries {
  // The most bins "photoSummary" makes: each bin is two counters in memory, and the bin index
  // n * s must stay inside 64 bits for every second s of the timeline.
  static constexpr std::int64_t max_bins = 1'000'000;

  // "photos" as the method table answers it: the records of a level above 0 are read here and
  // made only as the reply is pulled (after this returns, on the puller's thread); a JSON reply
  // gets their text without a value per record.
  static json::value_puller photos_streamed(UI& ui, const json::value& args);
  // The same records made whole at once.
  static json::value photos(UI& ui, const json::value& args);
  static json::value isPhotoInSearch(UI& ui, const json::value& args);
  static json::value photosCounts(UI& ui, const json::value& args);
  // "photoSummary".
  static json::value photosSummary(UI& ui, const json::value& args);
  static json::value photosByDate(UI& ui, const json::value& args);

  // A summary's date text: ISO extended ("2009-05-17T08:30:00") without a fraction of a
  // second; the texts of the special values as they are ("not-a-date-time", "+infinity").
  static std::string date_text(const boost::posix_time::ptime& t);
};

}  // namespace Logic
