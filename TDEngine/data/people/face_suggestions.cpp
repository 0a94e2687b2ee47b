// The suggested person of an unnamed face: its best suspect at or above the suspect threshold
// that the user has not rejected for it and that is not already named on the same photo.
#include <cmath>
#include <sstream>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/group_tables.hpp"
#include "applog/logger.hpp"
#include "dba/aggregate.hpp"

namespace Data::Lib {
namespace {

// Stands in whenever the stored setting is not a finite number, and is also reported to clients as
// the default.
constexpr double kDefaultThreshold = 1.0;

// A finite JSON number, else nothing: NaN or an infinity would make every comparison fail (or
// pass) and cannot be stored as JSON.
std::optional<double> finite_number(const json::value& v) {
  // Strings are not parsed: "2" gives nothing, just as null does.
  double d;
  if (v.is_integer())
    d = static_cast<double>(v.get_integer());
  else if (v.is_real())
    d = v.get_real();
  else
    return std::nullopt;
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

double read_threshold(const dba::db_sqlite& db) {
  return finite_number(Config(db).get(Faces::suspect_threshold_key)).value_or(kDefaultThreshold);
}

// The threshold as the statements have always written it: six significant digits.
double as_written(double threshold) {
  // 1.23456789 becomes 1.23457. Scores are compared with this rounded value, while the
  // configuration keeps the number as given.
  std::ostringstream text;
  text << threshold;
  return std::stod(text.str());
}

}  // namespace

// Returns false only for an empty set. Any other set gives true, even if no stored value changed,
// because each face is either matched with a suspect or left in remaining.
bool Faces::update_suggestions(const std::set<FaceId>& ids) {
  if (ids.empty()) return false;
  const dba::db_sqlite db = database();
  const double threshold = as_written(read_threshold(db));
  std::set<FaceId> remaining = ids;

  FaceSuspects suspects(db);
  Faces named(db), same_photo(db);
  NotPersons rejected(db);
  // Refers to the faceid of the outer select, so the photo is looked up anew for each suspect row.
  const dba::sql_query photo_of_face =
      dba::select_set(same_photo.imageid).sql(same_photo.faceid == suspects.faceid);
  // The null test is essential: in SQL, NOT IN over a set containing NULL is never true, so one
  // unnamed face on the photo would rule out every suspect.
  const dba::sql_query named_on_photo =
      dba::select_set(named.personid)
          .sql(dba::is_not_null(named.personid) && dba::in_subquery(named.imageid, photo_of_face));
  const dba::sql_query rejected_for_face =
      dba::select_set(rejected.personid).sql(rejected.faceid == suspects.faceid);
  // The loop below relies on this order: the first row of a face is its best suspect, and equal
  // scores go to the lower personid.
  const std::uint32_t n = suspects.select(
      dba::in_values(suspects.faceid, ids) &&
          dba::not_in_subquery(suspects.personid, named_on_photo) &&
          dba::not_in_subquery(suspects.personid, rejected_for_face) &&
          dba::greater_equal(suspects.zvr_score, threshold),
      dba::order_by{{suspects.zvr_score, dba::descending}, {suspects.personid, dba::ascending}});

  bool updated = false;
  for (std::uint32_t row = 0; row < n; ++row) {
    suspects.set_row(row);
    const FaceId face = suspects.faceid.get();
    // Only the first row of a face finds it still in the set. Whatever is left afterwards has no
    // qualifying suspect.
    if (remaining.erase(face) == 0) continue;
    suspectid.set(suspects.personid.get());
    suspect_conf.set(suspects.zvr_score.get());
    // A named face keeps its old suggestion here, yet it has left remaining, so it is not cleared
    // below either. The clearing update has no such condition and does reach named faces.
    update(faceid == face && dba::is_null(personid));
    updated = true;
  }
  if (!remaining.empty()) {
    suspectid.set_null();
    suspect_conf.set_null();
    update(dba::in_values(faceid, remaining));
    updated = true;
  }
  return updated;
}

void Faces::set_suspect_threshold(const json::value& arguments) {
  const dba::db_sqlite db = database();
  const double old_threshold = read_threshold(db);
  TD_LOG(applog::DEBUG) << "old threshold: " << old_threshold;
  // A missing or unusable argument becomes the old value and so ends at the difference check
  // without a write.
  double threshold = finite_number(arguments["SuspectThreshold"]).value_or(old_threshold);
  if (threshold < 0) threshold = 0;
  TD_LOG(applog::DEBUG) << "new threshold: " << threshold;
  if (threshold - old_threshold < 0.01 && old_threshold - threshold < 0.01) return;
  // Must precede update_suggestions, which reads the threshold back from the configuration.
  Config(db).set(suspect_threshold_key, json::value(threshold));
  // Raising admits no new suspects, so clearing what now falls short is enough.
  if (threshold > old_threshold) {
    suspectid.set_null();
    suspect_conf.set_null();
    update(dba::less(suspect_conf, as_written(threshold)));
    return;
  }
  FaceSuspects suspects(db);
  const dba::sql_query qualifying =
      dba::select_set(suspects.faceid)
          .sql(dba::greater_equal(suspects.zvr_score, as_written(threshold)));
  // Lowering fills only empty suggestions; an existing one stays even if a better suspect is
  // available.
  update_suggestions(dba::select_distinct_ids(
      faceid, dba::is_null(suspectid) && dba::in_subquery(faceid, qualifying)));
}

json::value Faces::get_suspect_threshold() {
  json::value out = json::value::make_object();
  out["SuspectThresholdMin"] = 0;
  out["SuspectThresholdMax"] = 4;
  out["SuspectThresholdDefault"] = kDefaultThreshold;
  out["SuspectThreshold"] = Config(database()).get(suspect_threshold_key, kDefaultThreshold);
  return out;
}

}  // namespace Data::Lib
