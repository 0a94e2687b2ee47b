// "people" and "faces" of the peer protocol.  A person exists for a peer only through a face in
// a photo the peer may see.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/group_tables.hpp"
#include "TDEngine/peers/peer_state.hpp"
#include "TDEngine/ui_core/ui_ids.hpp"
#include "TDEngine/ui_core/ui_query.hpp"
#include "TDEngine/ui_core/ui_sql.hpp"
#include "applog/logger.hpp"
#include "dba/aggregate.hpp"

namespace Logic {
namespace peer_state_people {

using namespace Data::Lib;

// The ordering of "people": at most one term per name column (a later term on the same column
// cannot change the order).
dba::order_by person_order(Persons& p, const json::value& order) {
  // Two sortable columns and one term per column mean items never exceeds two entries, which the
  // return statements rely on. ["-lastname", "firstname", "lastname"] gives last name descending,
  // then first name ascending; the third term is dropped.
  std::vector<dba::order_item> items;
  if (!order.is_array()) return {};
  for (const json::value& term : order.get_array()) {
    const std::string entry = term.get_string().str();
    const bool descending = entry.starts_with("-");
    const std::string key = descending ? entry.substr(1) : entry;
    const dba::detail::selectable* column = nullptr;
    if (key == "firstname") {
      column = &p.first_name;
    } else if (key == "lastname") {
      column = &p.last_name;
    } else {
      // An unknown key is logged and skipped, so the remaining terms still apply and the call does
      // not fail.
      TD_LOG(applog::WARNING) << "people: invalid ordering '" << entry << "'";
      continue;
    }
    bool listed = false;
    for (const dba::order_item& item : items) listed = listed || item.column == column;
    if (!listed)
      items.emplace_back(*column, descending ? dba::descending_nocase : dba::ascending_nocase);
  }
  if (items.empty()) return {};
  if (items.size() == 1) return {items[0]};
  return {items[0], items[1]};
}

// Keeps a NULL name apart from an empty one: NULL becomes JSON null, an empty string stays a
// string.
json::value text_or_null(const dba::column<std::string>& c) {
  return c.is_null() ? json::value() : json::value(c.get());
}

}  // namespace peer_state_people

// One condition on faces joined with their photos, `shown`, decides who is listed, whose external
// ids are read and which photos are counted. requestedDetails 0 gives bare ids, 1 gives person
// objects and anything above 1 adds ImageCount; a negative value acts like 1.
json::value PeerState::people(const json::value& args) const {
  using namespace peer_state_people;
  const std::unique_ptr<const library_read> read = read_library();
  if (!read) return json::value::make_array();
  const std::shared_ptr<dba::db_sqlite>& db = read->db;
  const permission_context& seen = read->seen;

  FacesImages faces(*db);
  Faces& face = faces;
  Images& image = faces;
  // By default a face needs some person. With PersonIds the list test takes the place of the NULL
  // test, since a face without a person matches no listed id.
  dba::sql_boolean named = dba::is_not_null(face.personid);
  if (given(args, "PersonIds"))
    named = dba::in_values(face.personid, read_ids<PersonId>(args["PersonIds"]));
  const dba::sql_boolean shown = named && seen.visible_photo(image, face.imageid);
  // This is a query to embed, not a result: both selects below use it as a subquery, so the person
  // ids need not be fetched first.
  const dba::sql_query listed = dba::select_set(face.personid).sql(shown);

  const std::int64_t details = args["requestedDetails"].get_integer_or(1);
  Persons persons(*db);
  const dba::order_by order = person_order(persons, args["Order"]);
  const dba::sql_boolean listed_person = dba::in_subquery(persons.personid, listed);
  json::array_type result;
  if (details == 0) {
    const std::uint32_t n = dba::select_set(persons.personid)
                                .select(listed_person, dba::sql_boolean::constant(true), order);
    for (std::uint32_t i = 0; i < n; ++i) {
      persons.set_row(i);
      result.push_back(Data::id_to_json(persons.personid.get()));
    }
    return json::value(std::move(result));
  }

  // Collected in one query before the persons are read, instead of one query per person. A person
  // may have several external ids, hence an array for each.
  std::map<PersonId, json::array_type> external_ids;
  {
    ExternalPersons external(*db);
    const std::uint32_t n = dba::select_set(external.personid, external.externalid)
                                .select(dba::in_subquery(external.personid, listed));
    for (std::uint32_t i = 0; i < n; ++i) {
      external.set_row(i);
      external_ids[external.personid.get()].push_back(json::value(external.externalid.get()));
    }
  }
  std::map<PersonId, std::int64_t> counts;
  if (details > 1) {
    // Distinct photos are counted, not faces: a person with visible faces in photos 5, 5 and 7
    // gets 2.
    dba::aggregate<std::uint32_t, dba::aggregate_count_distinct> photos{face.imageid};
    const std::uint32_t n = dba::select_set(face.personid, photos).select(shown);
    for (std::uint32_t i = 0; i < n; ++i) {
      faces.set_row(i);
      counts[face.personid.get()] = photos.get();
    }
  }
  const std::uint32_t n = dba::select_set(persons.personid, persons.first_name, persons.last_name,
                                          persons.serial_number)
                              .select(listed_person, dba::sql_boolean::constant(true), order);
  result.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    persons.set_row(i);
    const PersonId id = persons.personid.get();
    json::value person = json::value::make_object();
    person["PersonId"] = Data::id_to_json(id);
    person["FirstName"] = text_or_null(persons.first_name);
    person["LastName"] = text_or_null(persons.last_name);
    person["SN"] = json::value(static_cast<std::int64_t>(persons.serial_number.get()));
    const auto external = external_ids.find(id);
    // A person without external ids gets an empty array, not null, so the member has the same type
    // for everyone.
    person["ExternalIds"] =
        external == external_ids.end() ? json::value::make_array() : json::value(external->second);
    if (details > 1) person["ImageCount"] = json::value(counts[id]);
    result.push_back(std::move(person));
  }
  return json::value(std::move(result));
}

json::value PeerState::faces(const json::value& args) const {
  const std::unique_ptr<const library_read> read = read_library();
  if (!read) return json::value::make_array();
  const std::shared_ptr<dba::db_sqlite>& db = read->db;
  const permission_context& seen = read->seen;
  // The Query branch dereferences permissions, so this check has to come before it.
  if (!seen.permissions) return json::value::make_array();

  Data::Lib::FacesImages faces(*db);
  Data::Lib::Faces& face = faces;
  Data::Lib::Images& image = faces;
  const dba::sql_boolean visible = seen.visible_photo(image, face.imageid);
  dba::sql_boolean wanted = visible;
  if (given(args, "FaceIds")) {
    // An empty list asks for no face, so it is answered at once. This differs from leaving FaceIds
    // out, which selects every visible face. When both are given, FaceIds wins and Query is
    // ignored.
    const auto ids = read_ids<Data::Lib::FaceId>(args["FaceIds"]);
    if (ids.empty()) return json::value::make_array();
    // Naming a face does not bypass the visibility rule: ids in photos the peer may not see are
    // silently left out.
    wanted = dba::in_values(face.faceid, ids) && visible;
  } else if (given(args, "Query")) {
    // This condition replaces `visible` instead of adding to it; the peer's permissions, account
    // and groups are handed to image_query for that purpose.
    const image_query<Data::Lib::FacesImages> query(faces, args["Query"].get_array(),
                                                    *seen.permissions, seen.peer.peer_account,
                                                    seen.peer.peer_groups);
    wanted = query.condition();
  }
  // Applies to all three ways of choosing faces: even a face named in FaceIds is left out when it
  // has no person, unless IncludeUnknown is true.
  if (!args["IncludeUnknown"].get_boolean_or(false))
    wanted = wanted && dba::is_not_null(face.personid);
  // Ordering by photo keeps the faces of one photo next to each other in the reply.
  const std::uint32_t n = Data::Lib::Faces::face_geometry_columns(faces).select(
      wanted, dba::sql_boolean::constant(true), dba::order_by(face.imageid, dba::ascending));
  json::array_type result;
  result.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    faces.set_row(i);
    result.push_back(
        Data::Lib::Faces::face_geometry_json(faces, false, face.faceid.get(), json::value()));
  }
  return json::value(std::move(result));
}

}  // namespace Logic
