/* The face library from C, through its shared object, on the planted world that
 * planted_faces_tool writes: usage planted_faces_c_test <world folder>. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sdk/zvr.hpp"

#define MAX_FACES 64
#define MAX_PICTURES 32
/* The byte written over every output record before a library call. A member that still consists
   only of this byte afterwards counts as not written. */
#define SENTINEL 0xA5

/* Failed checks are only counted, so one run reports them all; main turns the count into the exit
   code. */
static int failures = 0;
/* The do-while wrapper makes the macro a single statement, so it can stand as the body of an if or
   for without braces. It does not leave the calling function: code after a failed check still runs
   and must cope with the bad value. */
#define CHECK(cond, ...)                                                 \
  do {                                                                   \
    if (!(cond)) {                                                       \
      ++failures;                                                        \
      fprintf(stderr, "%s:%d: failed: %s: ", __FILE__, __LINE__, #cond); \
      fprintf(stderr, __VA_ARGS__);                                      \
      fprintf(stderr, "\n");                                             \
    }                                                                    \
  } while (0)
#define CALL(expr) CHECK((expr) == 0, "%s", zvr_error_message(expr))

/* What the manifest says about one face. The roll is in degrees clockwise, and scale is the number
   of pixels in one face unit, by which errors are divided to compare faces of different sizes. The
   array eyes_nose holds three x, y pairs, the pair for landmark category c at 2 * c and 2 * c + 1. */
typedef struct planted_face {
  float x, y, scale, roll;
  int identity;
  float eyes_nose[6];
} planted_face;

/* One image of the world with its planted faces. The pixels are one byte each, rows packed without
   gaps; the block comes from read_pgm and is freed at the end of main. */
typedef struct picture {
  char file[256];
  int width, height, face_count;
  planted_face faces[MAX_FACES];
  unsigned char* pixels;
} picture;

/* Static storage starts as zeros, so each face_count begins at 0 and a picture without faces reads
   as roll 0. */
static picture pictures[MAX_PICTURES];
static int picture_count = 0;
/* Pictures before clip_first are stills; frame k of the clip is pictures[clip_first + k]. The
   value stays -1 until the manifest names a clip, which read_world reports as an error. */
static int clip_first = -1, clip_frames = 0;

/* Must run before the library call that fills the record; run afterwards it would wipe the result. */
static void fill(void* record, size_t size) { memset(record, SENTINEL, size); }

/* One differing byte is enough for a member to count as written, so a float set to 0 passes
   although its value may be wrong. Values are checked separately. */
static int is_sentinel(const void* p, size_t size) {
  const unsigned char* b = (const unsigned char*)p;
  size_t i;
  for (i = 0; i < size; ++i)
    if (b[i] != SENTINEL) return 0;
  return 1;
}

/* Returns a malloc'd block of width * height bytes that the caller owns, or NULL when the file
   cannot be opened, its header does not match the size in the manifest, or the pixel data is
   short. */
static unsigned char* read_pgm(const char* path, int width, int height) {
  FILE* f = fopen(path, "rb");
  int w = 0, h = 0, max = 0;
  unsigned char* pixels;
  if (f == NULL) return NULL;
  if (fscanf(f, "P5 %d %d %d", &w, &h, &max) != 3 || w != width || h != height) {
    fclose(f);
    return NULL;
  }
  /* The header ends with one whitespace byte, which fscanf leaves unread. Without this step every
     pixel would be shifted by one place. */
  fgetc(f);
  pixels = (unsigned char*)malloc((size_t)w * (size_t)h);
  if (fread(pixels, 1, (size_t)w * (size_t)h, f) != (size_t)w * (size_t)h) {
    free(pixels);
    pixels = NULL;
  }
  fclose(f);
  return pixels;
}

/* Reads the manifest as a sequence of records, each introduced by a word: picture, face or clip.
   The order carries meaning, since a face belongs to the picture before it and a clip begins at
   the next picture. Returns 0 only when there is at least one still and the clip has two frames or
   more, which the later steps rely on. */
static int read_world(const char* folder) {
  char path[512], word[32];
  FILE* f;
  snprintf(path, sizeof path, "%s/manifest.txt", folder);
  f = fopen(path, "r");
  if (f == NULL) return -1;
  while (fscanf(f, "%31s", word) == 1) {
    if (strcmp(word, "picture") == 0) {
      picture* p = &pictures[picture_count++];
      if (fscanf(f, "%255s %d %d", p->file, &p->width, &p->height) != 3) return -1;
      snprintf(path, sizeof path, "%s/%s", folder, p->file);
      p->pixels = read_pgm(path, p->width, p->height);
      if (p->pixels == NULL) return -1;
    } else if (strcmp(word, "face") == 0) {
      /* The face is attached to the picture read most recently. */
      picture* p = &pictures[picture_count - 1];
      planted_face* face = &p->faces[p->face_count++];
      int k;
      if (fscanf(f, "%f %f %f %f %d", &face->x, &face->y, &face->scale, &face->roll,
                 &face->identity) != 5)
        return -1;
      for (k = 0; k < 6; ++k)
        if (fscanf(f, "%f", &face->eyes_nose[k]) != 1) return -1;
    } else if (strcmp(word, "clip") == 0) {
      /* The clip's name is read into word only to step over it; the frame count is what is kept. */
      if (fscanf(f, "%31s %d", word, &clip_frames) != 2) return -1;
      /* The count so far is the index of the next picture: after three stills it is 3, the first
         frame. */
      clip_first = picture_count;
    } else {
      return -1;
    }
  }
  fclose(f);
  /* The stills come first, then the clip. */
  return clip_first >= 1 && clip_frames >= 2 ? 0 : -1;
}

/* Wraps a picture's pixels in a new library image that the caller must release with
   zvr_free_image. The pixels themselves stay allocated until the end of main, so they outlast
   every image made here. */
static zvr_image_type image_of(const picture* p) {
  zvr_raw_image_type raw;
  zvr_image_type image = NULL;
  raw.data = p->pixels;
  raw.width = p->width;
  raw.height = p->height;
  raw.bytes_per_line = p->width;
  raw.color_space = 0;
  CALL(zvr_create_image(raw, &image));
  return image;
}

/* Whether any member still holds the sentinel: each record is checked member by member. */
#define WRITTEN(member) CHECK(!is_sentinel(&(member), sizeof(member)), "%s not written", #member)

/* Members are tested one at a time so that a failure names the one left out, and padding between
   them does not matter. */
static void check_attributes_written(const zvr_face_attributes_type* a) {
  WRITTEN(a->x);
  WRITTEN(a->y);
  WRITTEN(a->width);
  WRITTEN(a->height);
  WRITTEN(a->yaw);
  WRITTEN(a->pitch);
  WRITTEN(a->roll);
  WRITTEN(a->size);
  WRITTEN(a->confidence);
  WRITTEN(a->num_landmarks);
  WRITTEN(a->has_thumbnail);
  WRITTEN(a->frame_number);
  WRITTEN(a->track_id);
  WRITTEN(a->track_confidence_level);
}

/* The planted face nearest to (x, y), or -1. */
static int nearest(const picture* p, float x, float y, float* distance) {
  int i, best = -1;
  *distance = 1e30f;
  /* The comparison is strict, so of two planted faces at equal distance the first wins. With no
     planted faces the result is -1 and the distance stays at 1e30. */
  for (i = 0; i < p->face_count; ++i) {
    const float d = hypotf(p->faces[i].x - x, p->faces[i].y - y);
    if (d < *distance) {
      *distance = d;
      best = i;
    }
  }
  return best;
}

/* Found faces of the still pictures, with their planted match. */
typedef struct found_face {
  /* The handle belongs to this record once it has been taken out of its face list. The other two
     fields index pictures and that picture's faces. */
  zvr_face_type face;
  int picture, planted;
} found_face;

/* Filled by check_faces when keep is set, read by recognition and released in main. A face's index
   here, plus 1, is also its number in the gallery. */
static found_face found[MAX_FACES * 2];
static int found_count = 0;
/* Figures for the printed summary; the names with units are pixel errors divided by the face's
   scale. Some are updated without regard to keep, so main prints them before the batch run can add
   to them. */
static float worst_landmark_error = 0, sum_landmark_error = 0, worst_centre_units = 0;
static float worst_landmark_units = 0, worst_centre_error = 0, worst_centre_error_units = 0;
static float sum_centre_error = 0, worst_roll_error = 0;
/* These cover only faces planted with a roll other than 0. */
static int rolled_found = 0, rolled_planted = 0;
static float rolled_centre_sum = 0, rolled_centre_worst = 0, rolled_landmark_worst = 0;
static int landmark_count = 0, planted_total = 0, matched_total = 0;

/* Every face of the picture found once, where it was planted, with its eyes and nose base;
 * with keep, the faces are kept for recognition (and counted in the figures). */
static void check_faces(int index, zvr_face_list_type faces, int keep) {
  picture* p = &pictures[index];
  /* Marks the planted faces already matched. An equal count alone could hide one face found twice
     and another missed; the count together with these marks cannot. */
  int matched[MAX_FACES] = {0};
  int k;
  WRITTEN(faces.length);
  WRITTEN(faces.faces);
  WRITTEN(faces.source_name_length);
  WRITTEN(faces.source_name);
  CHECK(faces.length == p->face_count, "%s: %d faces found, %d planted", p->file, faces.length,
        p->face_count);
  if (keep) {
    planted_total += p->face_count;
    for (k = 0; k < p->face_count; ++k) rolled_planted += p->faces[k].roll != 0.0f;
  }
  for (k = 0; k < faces.length; ++k) {
    zvr_face_attributes_type a;
    zvr_landmark_list_type landmarks;
    const planted_face* want;
    float distance;
    int j, l;
    fill(&a, sizeof a);
    CALL(zvr_get_face_attributes(faces.faces[k], &a));
    check_attributes_written(&a);
    j = nearest(p, a.x, a.y, &distance);
    /* Nothing was planted in this picture, so there is nothing to compare with; the length check
       above has already reported the extra face. */
    if (j < 0) continue;
    want = &p->faces[j];
    /* The box is the head's: as wide as the head model's window at the face's scale, about
     * its centre. */
    CHECK(distance < 3.0f * want->scale, "%s: face at %.1f %.1f is %.1f px from planted %d",
          p->file, a.x, a.y, distance, j);
    /* At scale 2 the expected width is 64 pixels, and anything strictly between 56 and 72 passes. */
    CHECK(fabsf(a.width - 32.0f * want->scale) < 4.0f * want->scale, "%s: width %.1f, scale %.2f",
          p->file, a.width, want->scale);
    CHECK(a.num_landmarks == 3, "%s: %d landmarks", p->file, a.num_landmarks);
    /* The roll follows the found eye line; a clockwise turn reads as a negative roll. */
    CHECK(fabsf(a.roll + want->roll) < 5.0f, "%s: roll %.1f, planted %.1f clockwise", p->file,
          a.roll, want->roll);
    /* The found and planted rolls have opposite signs, so their sum is the error: planted 20,
       found -18 gives 2. Testing matched keeps a face found twice from counting twice. */
    if (keep && want->roll != 0.0f && !matched[j]) {
      ++rolled_found;
      if (fabsf(a.roll + want->roll) > worst_roll_error)
        worst_roll_error = fabsf(a.roll + want->roll);
    }
    if (distance / want->scale > worst_centre_units) worst_centre_units = distance / want->scale;
    {
      /* The detection's centre as found, before the pose correction: the planted centre. */
      zvr_face_attributes_type u;
      float off;
      /* A second record is filled and checked from scratch, so values left from the first call
         cannot pass for results of this one. */
      fill(&u, sizeof u);
      CALL(zvr_get_unshifted_face_attributes(faces.faces[k], &u));
      check_attributes_written(&u);
      off = hypotf(u.x - want->x, u.y - want->y);
      /* A turned face may be planted up to 1.5 units off its window's centre
       * (planted_pictures.hpp). */
      CHECK(off < (want->roll != 0.0f ? 2.2f : 1.0f) * want->scale,
            "%s: detection centre %.1f px off", p->file, off);
      if (off > worst_centre_error) worst_centre_error = off;
      if (keep) sum_centre_error += off;
      if (keep && want->roll != 0.0f) {
        rolled_centre_sum += off;
        if (off > rolled_centre_worst) rolled_centre_worst = off;
      }
      if (off / want->scale > worst_centre_error_units)
        worst_centre_error_units = off / want->scale;
    }
    /* Must come before the mark is set below, so that a planted face is counted on its first match
       only. */
    if (!matched[j] && keep) ++matched_total;
    CHECK(!matched[j], "%s: planted face %d found twice", p->file, j);
    matched[j] = 1;
    fill(&landmarks, sizeof landmarks);
    CALL(zvr_get_face_landmarks(faces.faces[k], &landmarks));
    WRITTEN(landmarks.length);
    WRITTEN(landmarks.landmarks);
    CHECK(landmarks.length == 3, "%s: %d landmarks listed", p->file, landmarks.length);
    for (l = 0; l < landmarks.length; ++l) {
      const zvr_landmark_type* m = &landmarks.landmarks[l];
      const int c = m->category;
      float error;
      CHECK(c >= 0 && c <= 2, "landmark category %d", c);
      /* The category is about to index eyes_nose, which has pairs for 0 to 2 only. */
      if (c < 0 || c > 2) continue;
      /* Category 1, for example, is compared with eyes_nose[2] and eyes_nose[3]. */
      error = hypotf(m->x - want->eyes_nose[2 * c], m->y - want->eyes_nose[2 * c + 1]);
      CHECK(error < 2.5f * want->scale, "%s: landmark %d %.1f px off", p->file, c, error);
      if (error > worst_landmark_error) worst_landmark_error = error;
      if (error / want->scale > worst_landmark_units) worst_landmark_units = error / want->scale;
      if (want->roll != 0.0f && error > rolled_landmark_worst) rolled_landmark_worst = error;
      sum_landmark_error += error;
      ++landmark_count;
    }
    zvr_free_landmark_list(landmarks);
    if (keep) {
      /* Takes the face over from the list. The list struct was passed by value, but its array is
         the caller's, so the NULL written below is there when the caller frees the list and the
         handle is not released twice. */
      found[found_count].face = faces.faces[k];
      found[found_count].picture = index;
      found[found_count].planted = j;
      faces.faces[k] = NULL; /* kept: the list frees the rest */
      ++found_count;
    }
  }
}

/* Detects one still and keeps its faces for recognition. The list is freed only after check_faces
   has taken its handles out, and the image is dropped as well, so recognition builds it again. */
static void check_picture(zvr_context_type context, int index) {
  zvr_image_type image = image_of(&pictures[index]);
  zvr_face_list_type faces;
  fill(&faces, sizeof faces);
  CALL(zvr_detect_faces(context, image, &faces));
  check_faces(index, faces, 1);
  zvr_free_face_list(faces);
  zvr_free_image(image);
}

/* The batch detector on its worker threads: the small photo and the clip's first frames
 * queued, their faces collected at once, one list per image in queue order. */
static void batch_detection(zvr_context_type batch) {
  /* The second clip frame is certain to exist, because read_world demands at least two. */
  const int queued[] = {0, clip_first, clip_first + 1};
  zvr_image_type images[3];
  zvr_image_results_list_type results;
  int i;
  for (i = 0; i < 3; ++i) {
    images[i] = image_of(&pictures[queued[i]]);
    /* The images stay alive until the results have been collected and checked; they are freed at
       the end of the function. */
    CALL(zvr_add_image_to_detection_queue(batch, images[i]));
  }
  fill(&results, sizeof results);
  CALL(zvr_get_detection_results(batch, &results));
  WRITTEN(results.length);
  WRITTEN(results.results);
  CHECK(results.length == 3, "%d image results", results.length);
  /* The second bound keeps queued within its three entries if more results come back than
     expected. With keep at 0 the faces stay in their lists and are freed with the results, so the
     set used by recognition does not change. */
  for (i = 0; i < results.length && i < 3; ++i) check_faces(queued[i], results.results[i], 0);
  zvr_free_image_results_list(results);
  for (i = 0; i < 3; ++i) zvr_free_image(images[i]);
}

/* Takes an index into found and goes through the matched planted face to its identity, the ground
   truth for scores and clusters. */
static int identity_of(int f) {
  return pictures[found[f].picture].faces[found[f].planted].identity;
}

/* Templates of every found face, compared in a gallery of one subject per face: same identity
 * above different; then clusters that are the identities. */
static void recognition(zvr_context_type extractor) {
  zvr_gallery_type gallery = NULL;
  zvr_similarity_matrix_type matrix = NULL;
  zvr_similarity_matrix_reference_type reference = NULL;
  zvr_cluster_list_type clusters;
  /* Both start at extremes, so the first score of each kind replaces them. */
  float same_min = 1e30f, different_max = -1e30f;
  /* Planted identities index this array, so they must lie in 0 to 15. */
  int i, j, identities_seen[16] = {0}, identities = 0;
  for (i = 0; i < found_count; ++i) {
    zvr_image_type image = image_of(&pictures[found[i].picture]);
    int has = 0;
    /* The template is taken from the same picture the face was found in, since the face's position
       refers to that picture. */
    CALL(zvr_extract_face_template(extractor, image, &found[i].face));
    fill(&has, sizeof has);
    CALL(zvr_face_has_template(extractor, found[i].face, &has));
    CHECK(has == 1, "face %d has no template", i);
    zvr_free_image(image);
  }
  CALL(zvr_create_gallery(extractor, &gallery));
  for (i = 0; i < found_count; ++i) {
    /* Both numbers are i + 1, so score lookups add 1 to an index and cluster ids subtract 1 to get
       back to it. */
    CALL(zvr_add_face(extractor, &gallery, found[i].face, i + 1, i + 1));
    if (!identities_seen[identity_of(i)]) ++identities;
    identities_seen[identity_of(i)] = 1;
  }
  {
    zvr_similarity_matrix_reference_type self = NULL;
    CALL(zvr_get_self_similarity_matrix_reference(extractor, gallery, &self));
    /* The matrix is reached through the reference, so the reference is released only after the
       last score has been read. */
    matrix = self->matrix;
    reference = self;
  }
  /* Every ordered pair is scored, so both (i, j) and (j, i) are checked. A face against itself is
     skipped, as it says nothing about telling people apart. */
  for (i = 0; i < found_count; ++i) {
    for (j = 0; j < found_count; ++j) {
      float score;
      if (i == j) continue;
      fill(&score, sizeof score);
      CALL(zvr_get_face_similarity_score(extractor, matrix, i + 1, j + 1, &score));
      WRITTEN(score);
      if (identity_of(i) == identity_of(j)) {
        if (score < same_min) same_min = score;
      } else if (score > different_max) {
        different_max = score;
      }
    }
  }
  printf("scores: same identity at least %.2f, different at most %.2f, margin %.2f\n", same_min,
         different_max, same_min - different_max);
  /* The weakest match within an identity must beat the strongest across identities, which means
     one threshold could separate all the pairs. */
  CHECK(same_min > different_max, "same %.2f, different %.2f", same_min, different_max);
  zvr_release_similarity_matrix_reference(reference);

  fill(&clusters, sizeof clusters);
  /* The most aggressive partition: every face of an identity scores the same against its own. */
  CALL(zvr_cluster_gallery(extractor, &gallery, 10, &clusters));
  WRITTEN(clusters.length);
  WRITTEN(clusters.clusters);
  /* Provided every face is in some cluster, the right number of clusters with none mixed, as
     tested below, means that no identity was split and no two were merged. */
  CHECK(clusters.length == identities, "%d clusters of %d identities", clusters.length, identities);
  for (i = 0; i < clusters.length; ++i) {
    const zvr_id_list_type* c = &clusters.clusters[i];
    /* Comparing each member with the first is enough to show that all share one identity; a
       cluster of one face passes without a comparison. */
    for (j = 1; j < c->length; ++j)
      CHECK(identity_of(c->ids[j] - 1) == identity_of(c->ids[0] - 1), "cluster %d mixes identities",
            i);
  }
  printf("clusters: %d of %d identities\n", clusters.length, identities);
  zvr_free_cluster_list(clusters);
  zvr_free_gallery(gallery);
}

/* Tests each member by itself, as for the face attributes, so a failure names the field. */
static void check_summary_written(const zvr_track_summary_type* s) {
  WRITTEN(s->track_id);
  WRITTEN(s->start_frame_number);
  WRITTEN(s->stop_frame_number);
  WRITTEN(s->start_position_x);
  WRITTEN(s->start_position_y);
  WRITTEN(s->stop_position_x);
  WRITTEN(s->stop_position_y);
  WRITTEN(s->min_dim_width);
  WRITTEN(s->min_dim_height);
  WRITTEN(s->max_dim_width);
  WRITTEN(s->max_dim_height);
  WRITTEN(s->avg_dim_width);
  WRITTEN(s->avg_dim_height);
  WRITTEN(s->min_confidence);
  WRITTEN(s->max_confidence);
  WRITTEN(s->avg_confidence);
}

/* The clip's two faces become two tracks; their dispersed faces form one gallery per track,
 * the galleries a group, and the group goes through a stream and back. */
static void tracking(zvr_context_type tracker, zvr_context_type extractor, const char* folder) {
  zvr_track_list_type tracks;
  zvr_dispersed_results_type dispersed;
  zvr_gallery_group_type group = NULL, again = NULL;
  zvr_flat_data_type flat;
  zvr_file_writer_type writer = NULL;
  zvr_file_reader_type reader = NULL;
  char stream[600];
  int k, t, galleries = -1;
  /* The frames go through the same context in clip order, because the tracks build up inside it
     from call to call. Each frame's list and image can therefore be freed at once. */
  for (k = 0; k < clip_frames; ++k) {
    zvr_image_type image = image_of(&pictures[clip_first + k]);
    zvr_face_list_type faces;
    fill(&faces, sizeof faces);
    CALL(zvr_detect_faces(tracker, image, &faces));
    CHECK(faces.length == 2, "frame %d: %d faces", k, faces.length);
    zvr_free_face_list(faces);
    zvr_free_image(image);
  }
  /* Both faces are expected up to the last frame, so their tracks are finalized before the
     completed ones are requested. */
  CALL(zvr_finalize_tracks(tracker));
  fill(&tracks, sizeof tracks);
  CALL(zvr_get_completed_tracks(tracker, &tracks));
  WRITTEN(tracks.length);
  WRITTEN(tracks.tracks);
  WRITTEN(tracks.source_name_length);
  WRITTEN(tracks.source_name);
  WRITTEN(tracks.start_frame);
  WRITTEN(tracks.num_frames);
  WRITTEN(tracks.faces_per_frame);
  CHECK(tracks.length == 2, "%d tracks", tracks.length);
  CHECK(tracks.num_frames == clip_frames, "%d frames", tracks.num_frames);
  printf("tracks: %d over %d frames\n", tracks.length, tracks.num_frames);
  CALL(zvr_create_gallery_group(extractor, &group));
  for (t = 0; t < tracks.length; ++t) {
    const zvr_track_type* track = &tracks.tracks[t];
    zvr_face_list_type picked;
    zvr_gallery_type gallery = NULL;
    int f;
    check_summary_written(&track->summary);
    /* One face per frame means the track was neither broken nor started late. */
    CHECK(track->tracked_faces.length == clip_frames, "track %d: %d faces", t,
          track->tracked_faces.length);
    /* Both planted faces move to the right, so a track whose stop is not beyond its start has
       joined the wrong detections. */
    CHECK(track->summary.stop_position_x > track->summary.start_position_x,
          "track %d does not move right", t);
    fill(&picked, sizeof picked);
    CALL(zvr_get_dispersed_faces_from_track(tracker, *track, 3, &picked));
    WRITTEN(picked.length);
    WRITTEN(picked.faces);
    WRITTEN(picked.source_name_length);
    WRITTEN(picked.source_name);
    /* Three is the number asked for and acts as an upper limit; fewer are accepted, but not none. */
    CHECK(picked.length >= 1 && picked.length <= 3, "track %d: %d dispersed faces", t,
          picked.length);
    CALL(zvr_create_gallery(extractor, &gallery));
    for (f = 0; f < picked.length; ++f) {
      zvr_face_attributes_type a;
      zvr_image_type image;
      fill(&a, sizeof a);
      CALL(zvr_get_face_attributes(picked.faces[f], &a));
      check_attributes_written(&a);
      CHECK(a.track_id == track->summary.track_id, "dispersed face of track %d", a.track_id);
      /* Frame numbers count from the track list's start frame, so the difference is the offset
         into the clip: start 1 and frame 4 give pictures[clip_first + 3]. */
      image = image_of(&pictures[clip_first + a.frame_number - tracks.start_frame]);
      CALL(zvr_extract_face_template(extractor, image, &picked.faces[f]));
      CALL(zvr_add_face(extractor, &gallery, picked.faces[f], 1, f + 1));
      zvr_free_image(image);
    }
    /* Freed only after every picked face has had its template extracted and been added to the
       gallery. */
    zvr_free_face_list(picked);
    /* The gallery is handed to the group under the number t + 1, so it is not freed here;
       releasing the group at the end covers it. */
    CALL(zvr_move_gallery_to_gallery_group(extractor, &group, &gallery, t + 1));
  }
  fill(&dispersed, sizeof dispersed);
  CALL(zvr_get_dispersed_faces_from_track_list(tracker, tracks, 3, &dispersed));
  WRITTEN(dispersed.length);
  WRITTEN(dispersed.frame_numbers);
  WRITTEN(dispersed.face_indexes);
  WRITTEN(dispersed.track_indexes);
  /* Two tracks with one to three faces each give between 2 and 6 in total. */
  CHECK(dispersed.length >= 2 && dispersed.length <= 6, "%d dispersed faces", dispersed.length);
  zvr_free_dispersed_results(dispersed);

  fill(&flat, sizeof flat);
  CALL(zvr_flatten_track_list(tracker, tracks, &flat));
  WRITTEN(flat.length);
  WRITTEN(flat.data);
  zvr_free_flat_data(flat);
  zvr_free_track_list(tracks);

  /* The stream is written into the world folder, so the test needs write access there. */
  snprintf(stream, sizeof stream, "%s/groups.stream", folder);
  CALL(zvr_open_file_writer(stream, &writer));
  CALL(zvr_write_gallery_group_to_writer(extractor, writer, group));
  /* The writer is closed before the same file is opened for reading, so that all of the stream is
     in the file by then. */
  zvr_close_file_writer(writer);
  CALL(zvr_open_file_reader(stream, &reader));
  CALL(zvr_read_gallery_group_from_reader(extractor, reader, &again));
  zvr_close_file_reader(reader);
  /* Overwritten so that the 2 expected below can only come from the call. It matches the one
     gallery moved into the group for each of the two tracks. */
  fill(&galleries, sizeof galleries);
  CALL(zvr_get_num_galleries_in_gallery_group(extractor, again, &galleries));
  CHECK(galleries == 2, "%d galleries read back", galleries);
  zvr_free_gallery_group(group);
  zvr_free_gallery_group(again);
}

/* Builds a context from the default settings with just the stages a test needs. Zero threads
   selects serial detection, with the worker count still set to 1; a positive number selects that
   many workers. */
static zvr_context_type make_context(int detection, int tracking, int extraction, int threads,
                                     float threshold) {
  zvr_settings_type s = zvr_get_default_settings();
  zvr_context_type context = NULL;
  s.detection_enabled = detection;
  s.use_serial_face_detection = threads == 0;
  s.num_detection_threads = threads == 0 ? 1 : threads;
  /* Landmarks go with detection, since check_faces expects three on every face. */
  s.landmarks_enabled = detection;
  s.detection_threshold = threshold;
  s.tracking_enabled = tracking;
  s.extraction_enabled = extraction;
  /* Comparison is on for the context that only extracts and off for the tracking one: main's
     extractor gets 1 and its tracker 0. */
  s.comparison_enabled = extraction && !tracking;
  s.recognizer = 0;
  CALL(zvr_initialize_context(s, &context));
  return context;
}

int main(int argc, char** argv) {
  char models[512];
  zvr_context_type detector, rolled, batch, extractor, tracker;
  int i;
  /* The argument count is tested first, so argv[1] is read only when it was given. Exit code 2
     sets a wrong call or unreadable world apart from the 1 of failed checks. */
  if (argc != 2 || read_world(argv[1]) != 0) {
    fprintf(stderr, "usage: planted_faces_c_test <world folder written by planted_faces_tool>\n");
    return 2;
  }
  snprintf(models, sizeof models, "%s/models", argv[1]);
  /* The library is initialised with the world's own models before the contexts are created. */
  CALL(zvr_initialize_sdk(models));
  /* Above the planted models' scores of the faces' own marks seen at smaller scales. */
  detector = make_context(1, 0, 0, 0, 2.0f);
  /* The rolled head models see a turned face's marks off their cells' centres and score it
   * lower: faces turned beyond the upright model's interval are found at the engine's
   * threshold, in a picture without faces large enough for their marks to score. */
  rolled = make_context(1, 0, 0, 0, 0.5f);
  /* The only context with worker threads, two of them, used through the detection queue. */
  batch = make_context(1, 0, 0, 2, 2.0f);
  extractor = make_context(0, 0, 1, 0, 2.0f);
  tracker = make_context(1, 1, 1, 0, 2.0f);
  /* Covers the stills only; the clip is left to the batch and tracking steps. The first face
     decides for the whole picture, and a turn of more than 15 degrees either way selects the
     rolled context. */
  for (i = 0; i < clip_first; ++i)
    check_picture(fabsf(pictures[i].faces[0].roll) > 15.0f ? rolled : detector, i);
  printf(
      "detection: %d of %d planted faces found; landmarks %.1f px off on average, %.1f at "
      "most (%.2f face units); detection centres %.1f px off on average, %.1f at most (%.2f "
      "face units), box "
      "centres (pose corrected) within %.2f face units\n",
      matched_total, planted_total, landmark_count ? sum_landmark_error / landmark_count : 0.0f,
      worst_landmark_error, worst_landmark_units,
      matched_total ? sum_centre_error / matched_total : 0.0f, worst_centre_error,
      worst_centre_error_units, worst_centre_units);
  printf(
      "turned faces: %d of %d found, rolls within %.1f degrees of the planted ones; detection "
      "centres %.1f px off on average, %.1f at most; landmarks %.1f px off at most\n",
      rolled_found, rolled_planted, worst_roll_error,
      rolled_found ? rolled_centre_sum / rolled_found : 0.0f, rolled_centre_worst,
      rolled_landmark_worst);
  /* Runs after the summaries are printed, so the faces it checks do not alter those figures. */
  batch_detection(batch);
  recognition(extractor);
  /* The kept faces are released once recognition has finished with them and while the contexts are
     still open. */
  for (i = 0; i < found_count; ++i) zvr_free_face(found[i].face);
  tracking(tracker, extractor, argv[1]);
  CALL(zvr_finalize_context(tracker));
  CALL(zvr_finalize_context(extractor));
  CALL(zvr_finalize_context(batch));
  CALL(zvr_finalize_context(rolled));
  CALL(zvr_finalize_context(detector));
  /* Comes after every context has been finalized, the reverse of the order of creation. */
  zvr_finalize_sdk();
  /* The pixels go last, when no image or context that worked on them is left. */
  for (i = 0; i < picture_count; ++i) free(pictures[i].pixels);
  printf("%d failures\n", failures);
  return failures == 0 ? 0 : 1;
}
