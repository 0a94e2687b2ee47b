// How the photos of the library, or of a search, spread over time: "photoSummary" (range,
// counts, equal time bins, a year/month/day tree) and "photosByDate" (counts per year, month
// or day).
#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <map>
#include <stdexcept>
#include <vector>

#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/ui_core/ui_handler_log.hpp"
#include "TDEngine/ui_core/ui_ids.hpp"
#include "TDEngine/ui_core/ui_query.hpp"
#include "TDEngine/ui_library/ui_photo_queries.hpp"
#include "dba/transaction.hpp"

namespace Logic {
namespace {

using namespace Data::Lib;
using boost::posix_time::ptime;

// The date is kept even when precision is 0, which means the photo counts as undated. As
// photosByDate reads it, precision 1 vouches for the year alone and 2 for year and month.
struct dated_photo {
  ptime date;
  bool has_date;
  std::uint32_t precision;
};

// The present photos of the search "Query" (every present photo without one).  A "Query"
// member must be an array, null included.
std::vector<dated_photo> dated_photos(const json::value& args) {
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  // Held until the rows have been copied out, so callers work on plain values and need no
  // transaction.
  dba::shared_transaction tr(*db);
  Images images(*db);
  dba::sql_boolean where = images.present;
  if (args.count("Query") != 0) {
    const image_query<Images> query(images, args["Query"].get_array());
    where = where && query.condition();
  }
  // select() returns the number of rows found; set_row(i) then points the column getters at row i.
  const std::uint32_t n = dba::select_set(images.imageid, images.present,
                                          images.image_date_precision, images.image_date)
                              .select(where);
  std::vector<dated_photo> photos;
  photos.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    images.set_row(i);
    const std::uint32_t precision = images.image_date_precision.get();
    photos.push_back({images.image_date.get(), precision != 0, precision});
  }
  return photos;
}

// With-date and without-date counts, and the nodes below (years, months, days).
struct count_node {
  // Counts are kept at each level separately: a photo is added to its year and again to its month
  // and day, so a node's totals do not depend on its children.
  std::uint64_t with_date = 0;
  std::uint64_t without_date = 0;
  std::map<unsigned, count_node> children;

  // The conditional yields the counter itself, not a copy, so the increment lands in the member.
  void add(bool has_date) { ++(has_date ? with_date : without_date); }

  json::value to_json() const {
    json::value out = json::value::make_object();
    out["withDate"] = json::value(static_cast<std::int64_t>(with_date));
    out["withoutDate"] = json::value(static_cast<std::int64_t>(without_date));
    out["total"] = json::value(static_cast<std::int64_t>(with_date + without_date));
    // Leaves carry no "dates" key. Otherwise this and children_json call each other down the tree.
    if (!children.empty()) out["dates"] = children_json(children);
    return out;
  }
  // Keys become decimal text without padding, so May is "5", not "05".
  static json::value children_json(const std::map<unsigned, count_node>& nodes) {
    json::object_type out;
    for (const auto& [key, node] : nodes)
      out[std::string_view(std::to_string(key))] = node.to_json();
    return json::value(std::move(out));
  }
};

// Special values such as "not-a-date-time" have no length and count as 0. Fractions are dropped:
// 1,500,000 microseconds give 1.
std::int64_t whole_seconds(const boost::posix_time::time_duration& d) {
  if (d.is_special()) return 0;
  return d.total_microseconds() / 1'000'000;
}

// Splits begin to end into n equal bins and counts dated and undated photos in each. Needs n of at
// least 1, since it divides by n; photosSummary checks that and the upper limit.
json::value distribution(const std::vector<dated_photo>& photos, ptime begin, ptime end,
                         std::int64_t n) {
  std::vector<std::uint64_t> with(static_cast<std::size_t>(n)), without(with.size());
  const std::int64_t span = whole_seconds(end - begin);
  for (const dated_photo& p : photos) {
    // With a span of 100 seconds and 4 bins, a photo 30 seconds in lands in bin 4 * 30 / 100 = 1.
    // A span of 0, as when all dates are equal, puts everything in bin 0 and avoids dividing by
    // zero.
    std::int64_t bin = span > 0 ? n * whole_seconds(p.date - begin) / span : 0;
    // The photo at the very end computes to bin n, one past the last, and is pulled back into n -
    // 1.
    bin = std::clamp<std::int64_t>(bin, 0, n - 1);
    ++(p.has_date ? with : without)[static_cast<std::size_t>(bin)];
  }
  const boost::posix_time::time_duration total = end - begin;
  const std::int64_t width = total.is_special() ? 0 : total.total_microseconds() / n;
  json::array_type bins;
  bins.reserve(with.size());
  for (std::int64_t i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    json::value bin = json::value::make_object();
    // Counted back from the end because width is rounded down: 10 seconds in 3 bins give 3,333,333
    // microseconds, and adding those up from the start would stop short. This way the last bin
    // ends exactly at the end date.
    bin["endDate"] = json::value(
        UI_PhotoQueries::date_text(end - boost::posix_time::microseconds((n - 1 - i) * width)));
    bin["withDate"] = json::value(static_cast<std::int64_t>(with[k]));
    bin["withoutDate"] = json::value(static_cast<std::int64_t>(without[k]));
    bin["total"] = json::value(static_cast<std::int64_t>(with[k] + without[k]));
    bins.push_back(std::move(bin));
  }
  return json::value(std::move(bins));
}

// Depth 1 gives years, 2 adds months, 3 or more adds days. Precision plays no part here: a photo
// known just by year still appears under the month and day of its stored date.
json::value year_tree(const std::vector<dated_photo>& photos, std::int64_t depth) {
  std::map<unsigned, count_node> years;
  for (const dated_photo& p : photos) {
    // A date without a calendar day ("not-a-date-time") counts under year 0 alone.
    if (p.date.is_special()) {
      years[0].add(p.has_date);
      continue;
    }
    const boost::gregorian::date day = p.date.date();
    // operator[] creates a missing node with zero counts, and map references stay valid while
    // further nodes are added.
    count_node& year = years[day.year()];
    year.add(p.has_date);
    if (depth < 2) continue;
    count_node& month = year.children[day.month()];
    month.add(p.has_date);
    if (depth < 3) continue;
    month.children[day.day()].add(p.has_date);
  }
  return count_node::children_json(years);
}

// Year, month and day (0 when not used), ordered with a reversal depth: years descend from
// depth 1, months from depth 2, days at depth 3.
struct day_key {
  std::uint16_t year = 0, month = 0, day = 0;
};
struct day_order {
  std::int64_t reverse;
  // With reverse 1, 2024 comes before 2023 but months still ascend within a year. An unused part
  // is 0, so a year-only entry precedes its months in ascending order and follows them once months
  // descend.
  bool operator()(const day_key& a, const day_key& b) const {
    if (a.year != b.year) return (reverse >= 1) ? a.year > b.year : a.year < b.year;
    if (a.month != b.month) return (reverse >= 2) ? a.month > b.month : a.month < b.month;
    return (reverse >= 3) ? a.day > b.day : a.day < b.day;
  }
};

}  // namespace

// Cuts the fraction of a second, whichever separator the text uses: "2024-05-03T10:20:30.250000"
// becomes "2024-05-03T10:20:30". Text for special values has neither sign and stays whole.
std::string UI_PhotoQueries::date_text(const ptime& t) {
  std::string text = boost::posix_time::to_iso_extended_string(t);
  const std::size_t cut = text.find_first_of(".,");
  if (cut != std::string::npos) text.resize(cut);
  return text;
}

json::value UI_PhotoQueries::photosSummary(UI&, const json::value& args) {
  handler_log log("photosSummary");
  const std::vector<dated_photo> photos = dated_photos(args);
  json::value result = json::value::make_object();
  std::optional<ptime> begin, end;
  std::uint64_t with_date = 0;
  for (const dated_photo& p : photos) {
    // The first photo sets both ends, so a later one that is before begin cannot also be after end
    // and the chain may stop there.
    if (!begin) {
      begin = end = p.date;
    } else if (p.date < *begin) {
      begin = p.date;
    } else if (p.date > *end) {
      end = p.date;
    }
    if (p.has_date) ++with_date;
  }
  const auto count = [](std::uint64_t n) { return json::value(static_cast<std::int64_t>(n)); };
  // Without photos both dates are null, and "distribution" and "dates" are left out further down.
  result["beginDate"] = begin ? json::value(date_text(*begin)) : json::value();
  result["endDate"] = end ? json::value(date_text(*end)) : json::value();
  // Each count is given under two names with the same value.
  for (const char* key : {"withDate", "photosWithDate"}) result[key] = count(with_date);
  for (const char* key : {"withoutDate", "photosWithoutDate"})
    result[key] = count(photos.size() - with_date);
  for (const char* key : {"total", "totalPhotos"}) result[key] = count(photos.size());

  // An empty optional compares as not greater than 0, so an absent, zero or negative NumBins asks
  // for no bins.
  if (const std::optional<std::int64_t> n = json_to_optional_int(args["NumBins"]); n > 0) {
    // Tested before looking for photos, so too large a number is refused even when the search
    // finds nothing. It also bounds the memory that distribution() reserves.
    if (*n > max_bins) throw std::invalid_argument("invalid value for NumBins");
    if (begin) result["distribution"] = distribution(photos, *begin, *end, *n);
  }
  if (const std::optional<std::int64_t> d = json_to_optional_int(args["DateBins"]); d > 0) {
    if (begin) result["dates"] = year_tree(photos, *d);
  }
  log.end();
  return result;
}

json::value UI_PhotoQueries::photosByDate(UI&, const json::value& args) {
  handler_log log("photosByDate");
  // Out of range values are moved to the nearest limit, not refused: Detail 0 acts as 1 and 9 as
  // 3.
  const std::int64_t detail = std::clamp<std::int64_t>(args["Detail"].get_integer_or(1), 1, 3);
  const std::int64_t reverse = std::clamp<std::int64_t>(args["Reverse"].get_integer_or(0), 0, 3);
  // The comparator carries the reversal depth, so the map is already in output order when it is
  // read out below.
  std::map<day_key, std::int64_t, day_order> counts(day_order{reverse});
  for (const dated_photo& p : dated_photos(args)) {
    day_key key;
    if (p.date.is_special()) {  // no calendar day: the key of year 0
      ++counts[key];
      continue;
    }
    const boost::gregorian::date day = p.date.date();
    key.year = static_cast<std::uint16_t>(day.year());
    // A part the precision does not vouch for stays 0. With Detail 3, a photo of precision 2
    // stored as 2024-05-01 is counted under [2024, 5], not under the first of May. Precision 0 is
    // not held back and uses its full stored date.
    if (detail > 1 && p.precision != 1) {
      key.month = static_cast<std::uint16_t>(day.month());
      if (detail > 2 && p.precision != 2) key.day = static_cast<std::uint16_t>(day.day());
    }
    ++counts[key];
  }
  json::array_type result;
  for (const auto& [key, n] : counts) {
    // Parts that are 0 are left out, so the length of "ymd" tells how exact the entry is. Photos
    // without a calendar day come out as [0].
    json::array_type ymd{json::value(std::int64_t{key.year})};
    if (key.month != 0) ymd.push_back(json::value(std::int64_t{key.month}));
    if (key.day != 0) ymd.push_back(json::value(std::int64_t{key.day}));
    json::value entry = json::value::make_object();
    entry["count"] = json::value(n);
    entry["ymd"] = json::value(std::move(ymd));
    result.push_back(std::move(entry));
  }
  log.end();
  return json::value(std::move(result));
}

}  // namespace Logic
