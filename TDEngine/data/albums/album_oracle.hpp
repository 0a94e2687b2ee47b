// Tests and benchmarks only: album dates and thumbnails and group thumbnails computed by plain
// SQL (recursive CTEs over the stored rows), to hold our refresh against, and a seeded library
// in SQL.  Every query lists one line per live album or group, ordered by id.
#pragma once

#include <string>

namespace Data::testing {

// The images of every live album and of all albums below it, with what the choice reads.
inline constexpr const char* album_content_cte = R"(
WITH RECURSIVE live AS (SELECT albumid, album_parentid FROM albums WHERE _df IS NULL),
sub(root, id) AS (SELECT albumid, albumid FROM live
                  UNION SELECT sub.root, live.albumid FROM live JOIN sub
                  ON live.album_parentid = sub.id),
cand AS (SELECT DISTINCT sub.root, i.imageid, i.hidden, i.image_date, i.image_date_precision,
                i.image_date_orig
         FROM sub JOIN album_images ai ON ai.albumid = sub.id
         JOIN images i ON i.imageid = ai.imageid WHERE i.present),
pool AS (SELECT * FROM cand WHERE NOT hidden OR NOT EXISTS
           (SELECT 1 FROM cand c2 WHERE c2.root = cand.root AND NOT c2.hidden)),
ranked AS (SELECT root, image_date || ' ' || image_date_precision ||
                  coalesce(' ' || image_date_orig, '') AS d,
                  row_number() OVER (PARTITION BY root ORDER BY image_date, image_date_precision,
                                     image_date_orig, imageid) - 1 AS k,
                  count(*) OVER (PARTITION BY root) AS n FROM pool),
dates AS (SELECT root, max(CASE WHEN k = 0 THEN d END) AS f,
                 max(CASE WHEN k = (n - 1) / 2 THEN d END) AS m,
                 max(CASE WHEN k = n - 1 THEN d END) AS l FROM ranked GROUP BY root),
thumbs AS (SELECT root, imageid FROM (SELECT root, imageid, row_number() OVER (PARTITION BY root
                  ORDER BY hidden, image_date, image_date_precision, image_date_orig, imageid)
                  AS k FROM cand) WHERE k = 1)
)";

// albumid|date_first|date_median|date_last|thumbid by the oracle (automatic thumbnails).
inline std::string album_oracle_query() {
  return std::string(album_content_cte) +
         "SELECT a.albumid, dates.f, dates.m, dates.l, thumbs.imageid FROM albums a "
         "LEFT JOIN dates ON dates.root = a.albumid LEFT JOIN thumbs ON thumbs.root = a.albumid "
         "WHERE a._df IS NULL ORDER BY a.albumid;";
}

// The same columns as stored.
inline constexpr const char* album_stored_query =
    "SELECT albumid, date_first, date_median, date_last, thumbid FROM albums "
    "WHERE _df IS NULL ORDER BY albumid;";

// groupid|thumbid by the oracle: most member faces on a present image, visible images first,
// then the later date, then the smaller id.
inline constexpr const char* group_oracle_query = R"(
SELECT g.groupid, (SELECT f.imageid FROM faces f JOIN images i ON i.imageid = f.imageid
  WHERE f._df IS NULL AND i.present AND f.personid IN
    (SELECT personid FROM person_groups pg WHERE pg.groupid = g.groupid)
  GROUP BY f.imageid ORDER BY i.hidden, count(*) DESC, i.image_date DESC, f.imageid LIMIT 1)
FROM groups g WHERE g._df IS NULL ORDER BY g.groupid;
)";

inline constexpr const char* group_stored_query =
    "SELECT groupid, thumbid FROM groups WHERE _df IS NULL ORDER BY groupid;";

// Rows of a seeded library: `albums` albums in a forest of depth up to about ten, `images`
// images with many date ties (some hidden, some absent, some with a second date), each in one
// or two albums, faces of 120 persons and `groups` groups of three persons each.  Needs the
// tables albums, images, image_files, album_images, faces, persons, external_persons,
// groups, person_groups.
inline std::string seeded_rows(int albums, int images, int groups) {
  const std::string a = std::to_string(albums), i = std::to_string(images),
                    g = std::to_string(groups);
  return "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < " + a +
         ") INSERT INTO albums(albumid, album_parentid, album_type, album_name) "
         "SELECT k, CASE WHEN k <= 20 THEN NULL ELSE (k * 37) % (k - 1) + 1 END, 'fixed', "
         "'a' || k FROM n;"
         "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < " +
         i +
         ") INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, "
         "image_date, image_date_precision, image_date_orig, add_date, present, hidden) "
         "SELECT k, 1, 'h' || k, 1, 1, printf('2020%02d%02dT000000', (k * 7) % 12 + 1, "
         "(k * 13) % 28 + 1), k % 3, CASE WHEN k % 5 = 0 THEN '20190101T000000' END, "
         "'20200101T000000', k % 17 <> 0, k % 11 = 0 FROM n;"
         "INSERT INTO image_files(file_path, imageid) SELECT 'f' || imageid || '.jpg', imageid "
         "FROM images WHERE present;"
         "INSERT OR IGNORE INTO album_images(albumid, imageid) SELECT (imageid * 31) % " +
         a + " + 1, imageid FROM images;" +
         "INSERT OR IGNORE INTO album_images(albumid, imageid) SELECT (imageid * 7) % " + a +
         " + 1, imageid FROM images WHERE imageid % 3 = 0;" +
         "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 120) "
         "INSERT INTO persons(personid, first_name) SELECT k, 'p' || k FROM n;"
         "INSERT INTO external_persons(externalid, personid, local_flag) SELECT 'local:' || "
         "personid, personid, 1 FROM persons;"
         "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < " +
         std::to_string(images + images / 3) +
         ") INSERT INTO faces(faceid, imageid, personid) SELECT k, (k * 13) % " + i +
         " + 1, k % 120 + 1 FROM n;"
         "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < " +
         g +
         ") INSERT INTO groups(groupid, group_name) SELECT k, 'g' || k FROM n;"
         "INSERT OR IGNORE INTO person_groups(groupid, personid) SELECT groupid, "
         "(groupid * m) % 120 + 1 FROM groups, (SELECT 1 AS m UNION SELECT 7 UNION SELECT 19);";
}

}  // namespace Data::testing
