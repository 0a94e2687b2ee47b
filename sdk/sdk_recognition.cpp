// The exports of templates, galleries, similarity matrices and scores.
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_set>

#include "production/core/recognition/gallery.hpp"
#include "production/core/recognition/similarity_matrix.hpp"
#include "production/core/recognition/template_extractor.hpp"
#include "sdk/context.hpp"
#include "sdk/export_frame.hpp"
#include "sdk/export_support.hpp"
#include "sdk/handles.hpp"
#include "sdk/shared_internals.hpp"

using namespace shared_internals;

namespace shared_internals {

// Copies two parallel arrays into a list that zvr_free_score_list releases. The length comes from
// ids alone, so scores needs at least as many entries. With public_scale each score goes through
// public_score; the group ranking passes false and keeps the raw numbers.
zvr_score_list_type make_score_list(const Array<int>& ids, const Array<float>& scores,
                                    bool public_scale) {
  // A size of 0 or below counts as 0, so the conversion to the unsigned type cannot wrap to a huge
  // length.
  const std::size_t length = static_cast<std::size_t>(ids.size() > 0 ? ids.size() : 0);
  zvr_score_list_type list{static_cast<int>(length), nullptr, nullptr};
  // One element more, so that an empty list still has its two arrays.
  list.scores = allocate_array<float>(length + 1);
  // At this point only this function knows the scores array. If the second allocation fails, it
  // must be freed here before the error goes on to the export's frame.
  try {
    list.ids = allocate_array<int>(length + 1);
  } catch (...) {
    std::free(list.scores);
    throw;
  }
  for (std::size_t i = 0; i < length; ++i) {
    list.ids[i] = ids[static_cast<int>(i)];
    const float raw = scores[static_cast<int>(i)];
    list.scores[i] = public_scale ? public_score(raw) : raw;
  }
  return list;
}

// Shared by the clustering exports of galleries and gallery groups. It fills the caller's output
// directly instead of returning a list, so that after a failure midway the cleanup of the export
// can reach and free what was already made.
void cluster_list_to_zvr(const Array<Array<int>>& clusters, zvr_cluster_list_type* out) {
  *out = zvr_cluster_list_type{-1, nullptr};
  const int count = clusters.size() > 0 ? clusters.size() : 0;
  // One entry more than needed gives an empty result a real array as well. If this allocation
  // fails, the output still holds -1 and null from the line above.
  out->clusters = allocate_array<zvr_id_list_type>(static_cast<std::size_t>(count) + 1);
  // Every entry gets the empty value before the first list is made, so the array holds no
  // uninitialised pointer whatever happens next.
  for (int i = 0; i < count; ++i) out->clusters[i] = zvr_id_list_type{-1, nullptr};
  // The free function reads `length` entries: count them as made from here on.
  out->length = 0;
  // The length grows only after an entry is complete. If the third of five lists fails, the length
  // is 2 and the cleanup releases exactly the two that exist.
  for (int i = 0; i < count; ++i) {
    out->clusters[i] = make_id_list(clusters[i]);
    out->length = i + 1;
  }
  out->length = count;
}

}  // namespace shared_internals

namespace {

// Guards the two exports that dereference context->extractor: the question whether a template can
// be extracted, and the extraction itself.
void check_extraction_context(zvr_context_type context) {
  check_context(context, false, false, false, true);
}
// Lets in contexts with extraction as well as those with comparison. Code that follows it can't
// assume which of extractor and recognizer is set, so zvr_face_has_template looks first.
void check_recognition_context(zvr_context_type context) {
  check_context(context, false, false, false, false, false, true);
}
// Guards every use of context->recognizer in the gallery and matrix exports, where it is
// dereferenced without a further test.
void check_comparison_context(zvr_context_type context) {
  check_context(context, false, false, false, false, true);
}

// The gallery an editing export changes: the pointer (11), then the handle (8).
Gallery& edited_gallery(zvr_gallery_type* gallery, const char* function) {
  check_destination(gallery, function);
  check_gallery(*gallery);
  return *gallery_object(*gallery);
}

// The frame of an editing export: context, gallery pointer and handle, then the edit.
template <typename Edit>
int edit_gallery(zvr_context_type context, zvr_gallery_type* gallery, const char* function,
                 Edit&& edit) {
  // edited_gallery is evaluated as the argument of edit, so its checks are finished before the
  // first line of the edit runs. Checks inside an edit, such as the one for a null string,
  // therefore come last.
  return export_frame([&] {
    check_comparison_context(context);
    edit(edited_gallery(gallery, function));
  });
}

// The frame of a reading export: context, gallery handle, output pointer, then the query.
template <typename Output, typename Query>
int read_gallery(zvr_context_type context, zvr_gallery_type gallery, Output* out,
                 const char* function, Query&& query) {
  // The output is tested last and not emptied first. Each query here assigns its output in one
  // step from a finished result, so an error while computing it leaves *out as the caller had it.
  return export_frame([&] {
    check_comparison_context(context);
    check_gallery(gallery);
    check_destination(out, function);
    query(*gallery_object(gallery), *out);
  });
}

// The frame of a score export: context, matrix handle, output, then the public score.
template <typename Score>
int read_score(zvr_context_type context, zvr_similarity_matrix_type matrix, float* score,
               const char* function, Score&& raw_score) {
  // Nothing here brings the matrix up to date. After a change to one of its galleries the caller
  // has to run zvr_update_similarity_scores before asking for scores.
  return export_frame([&] {
    check_comparison_context(context);
    check_similarity_matrix(matrix);
    check_destination(score, function);
    *score = public_score(raw_score(*matrix_object(matrix)));
  });
}

}  // namespace

// Templates.

int zvr_is_template_extractable(zvr_context_type context, zvr_face_type face, int* result) {
  // A face that can't be used is an answer of 0 in *result, not an error code. Errors are kept for
  // a bad context, face or output.
  return export_frame([&] {
    check_extraction_context(context);
    check_face(face);
    check_destination(result, "zvr_is_template_extractable");
    *result = context->extractor->is_recognizable_object(*face_object(face)) ? 1 : 0;
  });
}

int zvr_extract_face_template(zvr_context_type context, zvr_image_type image, zvr_face_type* face) {
  return export_frame([&] {
    check_extraction_context(context);
    check_image(image);
    Object& f = face_at(face, "zvr_extract_face_template");
    // A thumbnail the face already has is kept, and with option 0 none is made. This happens
    // before the extraction, so a face refused by the extractor can still have gained its
    // thumbnail.
    if (context->settings.extraction_option != 0 && !f.has_thumbnail()) {
      f.extract_thumbnail(image->image);
    }
    const Template_Extractor& extractor = *context->extractor;
    // A free face refused earlier (no landmarks yet) carries the type without templates; it
    // is tried again rather than left without templates for good.
    if (f.id == -1 && f.template_type == extractor.models().kind && f.templates.empty()) {
      // Clearing the type makes the face look untried to the extractor. Faces that have templates,
      // or an id other than -1, don't meet the condition above and keep their type.
      f.template_type = 0;
    }
    // The extractor writes its results into the face behind the caller's handle; the handle itself
    // doesn't change.
    extractor.extract(image->image, f);
  });
}

// Works with either kind of recognition context, because clearing templates needs neither the
// extractor nor the recognizer.
int zvr_remove_face_template(zvr_context_type context, zvr_face_type* face) {
  return export_frame([&] {
    check_recognition_context(context);
    check_destination(face, "zvr_remove_face_template");
    check_face(*face);
    face_object(*face)->clear_templates();
  });
}

int zvr_face_has_template(zvr_context_type context, zvr_face_type face, int* result) {
  return export_frame([&] {
    check_recognition_context(context);
    check_face(face);
    check_destination(result, "zvr_face_has_template");
    // The kind comes from the extractor if the context has one, otherwise from the recognizer.
    // Reading either without looking first would dereference a null pointer in a context of the
    // other kind. The casts give both branches the same type.
    const int kind = context->extractor ? static_cast<int>(context->extractor->models().kind)
                                        : static_cast<int>(context->recognizer->models.kind);
    // Templates of another kind count as none: a face whose template_type is 1 answers 0 under a
    // context of kind 2, though it isn't empty.
    const Object& f = *face_object(face);
    *result = !f.templates.empty() && f.template_type == kind ? 1 : 0;
  });
}

// Galleries.

int zvr_create_gallery(zvr_context_type context, zvr_gallery_type* gallery) {
  // The gallery is an Owned_Gallery, which keeps a recognizer of its own, so it can outlive the
  // context that made it. A plain Gallery tied to the context's recognizer could not.
  return export_frame([&] {
    check_comparison_context(context);
    check_destination(gallery, "zvr_create_gallery");
    *gallery = gallery_handle(new Owned_Gallery(*context->recognizer));
  });
}

int zvr_add_face(zvr_context_type context, zvr_gallery_type* gallery, zvr_face_type face,
                 int subject_id, int face_id) {
  // The face is checked after the context and the gallery, so a bad gallery is reported first. The
  // two ids go on untested; accepting or refusing them is the gallery's part.
  return edit_gallery(context, gallery, "zvr_add_face", [&](Gallery& g) {
    check_face(face);
    g.add_object(*face_object(face), subject_id, face_id);
  });
}

// The id isn't tested here. If remove_object raises, the error leaves through the frame like any
// failed check.
int zvr_remove_face(zvr_context_type context, zvr_gallery_type* gallery, int face_id) {
  return edit_gallery(context, gallery, "zvr_remove_face",
                      [&](Gallery& g) { g.remove_object(face_id); });
}

int zvr_remove_subject(zvr_context_type context, zvr_gallery_type* gallery, int subject_id) {
  return edit_gallery(context, gallery, "zvr_remove_subject",
                      [&](Gallery& g) { g.remove_subject(subject_id); });
}

int zvr_merge_subjects(zvr_context_type context, zvr_gallery_type* gallery, int subject_id_a,
                       int subject_id_b) {
  return edit_gallery(context, gallery, "zvr_merge_subjects",
                      [&](Gallery& g) { g.merge_subjects(subject_id_a, subject_id_b); });
}

int zvr_change_face_subject_id(zvr_context_type context, zvr_gallery_type* gallery, int face_id,
                               int new_subject_id) {
  return edit_gallery(context, gallery, "zvr_change_face_subject_id",
                      [&](Gallery& g) { g.change_subject_id_for_object(face_id, new_subject_id); });
}

int zvr_change_subject_id(zvr_context_type context, zvr_gallery_type* gallery, int subject_id,
                          int new_subject_id) {
  return edit_gallery(context, gallery, "zvr_change_subject_id",
                      [&](Gallery& g) { g.change_subject_id(subject_id, new_subject_id); });
}

int zvr_set_subject_diff(zvr_context_type context, zvr_gallery_type* gallery, int subject_id_a,
                         int subject_id_b) {
  return edit_gallery(context, gallery, "zvr_set_subject_diff",
                      [&](Gallery& g) { g.set_subject_diff(subject_id_a, subject_id_b); });
}

int zvr_clear_subject_diff(zvr_context_type context, zvr_gallery_type* gallery, int subject_id_a,
                           int subject_id_b) {
  return edit_gallery(context, gallery, "zvr_clear_subject_diff",
                      [&](Gallery& g) { g.clear_subject_diff(subject_id_a, subject_id_b); });
}

int zvr_clear_all_subject_diffs(zvr_context_type context, zvr_gallery_type* gallery) {
  return edit_gallery(context, gallery, "zvr_clear_all_subject_diffs",
                      [&](Gallery& g) { g.clear_all_subject_diffs(); });
}

int zvr_set_subject_string(zvr_context_type context, zvr_gallery_type* gallery, int subject_id,
                           const char* string) {
  return edit_gallery(context, gallery, "zvr_set_subject_string", [&](Gallery& g) {
    // Only a null pointer is refused; an empty string passes. The test has to come before the
    // gallery is handed the pointer.
    if (string == nullptr) ZVR_RAISE(SDK_NULL_STRING, "zvr_set_subject_string", __LINE__);
    g.set_subject_string(subject_id, string);
  });
}

int zvr_set_gallery_string(zvr_context_type context, zvr_gallery_type* gallery,
                           const char* string) {
  return edit_gallery(context, gallery, "zvr_set_gallery_string", [&](Gallery& g) {
    // As for a subject's string, an empty text is accepted, so the gallery string can be set back
    // to nothing by passing "".
    if (string == nullptr) ZVR_RAISE(SDK_NULL_STRING, "zvr_set_gallery_string", __LINE__);
    g.set_string(string);
  });
}

int zvr_get_num_faces(zvr_context_type context, zvr_gallery_type gallery, int* num_faces) {
  return read_gallery(context, gallery, num_faces, "zvr_get_num_faces",
                      [](const Gallery& g, int& out) { out = g.num_objects(); });
}

// The caller gets a list of its own, separate from the gallery, and releases it with
// zvr_free_id_list. Later edits of the gallery don't show in it.
int zvr_get_face_id_list(zvr_context_type context, zvr_gallery_type gallery,
                         zvr_id_list_type* face_ids) {
  return read_gallery(
      context, gallery, face_ids, "zvr_get_face_id_list",
      [](const Gallery& g, zvr_id_list_type& out) { out = make_id_list(g.object_ids()); });
}

// Tests the output before the gallery, the reverse of read_gallery, so with both bad the null
// output is reported.
int zvr_get_face_reference(zvr_context_type context, zvr_gallery_type gallery, int face_id,
                           zvr_face_reference_type* face) {
  return export_frame([&] {
    check_comparison_context(context);
    check_destination(face, "zvr_get_face_reference");
    check_gallery(gallery);
    // The holder is a small allocation of its own that carries the face's handle. The unique_ptr
    // frees it if looking up face_id raises, and *face is written only when the holder is
    // complete.
    auto holder = std::make_unique<zvr_face_reference_struct>();
    holder->face = face_handle(gallery_object(gallery)->object(face_id));
    *face = holder.release();
  });
}

int zvr_get_face_subject_id(zvr_context_type context, zvr_gallery_type gallery, int face_id,
                            int* subject_id) {
  return read_gallery(context, gallery, subject_id, "zvr_get_face_subject_id",
                      [&](const Gallery& g, int& out) { out = g.get_subject_id(face_id); });
}

int zvr_get_subject_id_list(zvr_context_type context, zvr_gallery_type gallery,
                            zvr_id_list_type* subject_ids) {
  return read_gallery(
      context, gallery, subject_ids, "zvr_get_subject_id_list",
      [](const Gallery& g, zvr_id_list_type& out) { out = make_id_list(g.get_subject_ids()); });
}

int zvr_get_face_id_list_for_subject(zvr_context_type context, zvr_gallery_type gallery,
                                     int subject_id, zvr_id_list_type* face_ids) {
  return read_gallery(context, gallery, face_ids, "zvr_get_face_id_list_for_subject",
                      [&](const Gallery& g, zvr_id_list_type& out) {
                        out = make_id_list(g.get_object_ids_for_subject(subject_id));
                      });
}

int zvr_get_subject_string(zvr_context_type context, zvr_gallery_type gallery, int subject_id,
                           zvr_string_type* string) {
  return read_gallery(context, gallery, string, "zvr_get_subject_string",
                      [&](const Gallery& g, zvr_string_type& out) {
                        out = make_string(g.get_subject_string(subject_id));
                      });
}

// The text is copied by make_string into memory for the caller, so it no longer depends on the
// gallery's own string.
int zvr_get_gallery_string(zvr_context_type context, zvr_gallery_type gallery,
                           zvr_string_type* string) {
  return read_gallery(
      context, gallery, string, "zvr_get_gallery_string",
      [](const Gallery& g, zvr_string_type& out) { out = make_string(g.string()); });
}

int zvr_get_subject_diffs(zvr_context_type context, zvr_gallery_type gallery, int subject_id,
                          zvr_id_list_type* subject_ids) {
  return read_gallery(context, gallery, subject_ids, "zvr_get_subject_diffs",
                      [&](const Gallery& g, zvr_id_list_type& out) {
                        out = make_id_list(g.get_subject_diffs(subject_id));
                      });
}

// Similarity matrices and scores.

int zvr_compare_galleries(zvr_context_type context, zvr_gallery_type query_gallery,
                          zvr_gallery_type target_gallery, zvr_similarity_matrix_type* matrix) {
  return export_frame([&] {
    check_comparison_context(context);
    check_destination(matrix, "zvr_compare_galleries");
    check_gallery(query_gallery);
    check_gallery(target_gallery);
    // The handles are compared as addresses. This catches one gallery passed twice, not two
    // galleries with equal content. The scores of a gallery against itself come from
    // zvr_get_self_similarity_matrix_reference.
    if (query_gallery == target_gallery) {
      ZVR_RAISE(ERR_REQUIRES_DIFFERENT_GALLERIES, "zvr_compare_galleries", __LINE__);
    }
    check_recognizer_compatibility(context, query_gallery);
    check_recognizer_compatibility(context, target_gallery);
    // The matrix gets plain pointers and no ownership: both gallery handles stay with the caller.
    auto made = std::make_unique<Similarity_Matrix>(
        *context->recognizer, gallery_object(query_gallery), gallery_object(target_gallery));
    // The scores are computed while the unique_ptr still holds the matrix. If this fails, the
    // matrix is freed and *matrix is not written, so no caller gets a matrix without scores.
    made->update_scores();
    *matrix = matrix_handle(made.release());
  });
}

// Recomputes in place after the galleries have changed; the handle stays the same. Compatibility
// is checked again because the context may be another than the one that made the matrix.
int zvr_update_similarity_scores(zvr_context_type context, zvr_similarity_matrix_type* matrix) {
  return export_frame([&] {
    check_comparison_context(context);
    check_destination(matrix, "zvr_update_similarity_scores");
    check_similarity_matrix(*matrix);
    check_recognizer_compatibility(context, *matrix);
    matrix_object(*matrix)->update_scores();
  });
}

int zvr_get_self_similarity_matrix_reference(zvr_context_type context, zvr_gallery_type gallery,
                                             zvr_similarity_matrix_reference_type* matrix) {
  return export_frame([&] {
    check_comparison_context(context);
    check_gallery(gallery);
    check_destination(matrix, "zvr_get_self_similarity_matrix_reference");
    // This check comes before the matrix is touched, because the update below does real work on
    // the gallery's own matrix.
    check_recognizer_compatibility(context, gallery);
    auto holder = std::make_unique<zvr_similarity_matrix_reference_struct>();
    // The matrix belongs to the gallery and is taken by reference. The holder made above only
    // points at it, so what the caller gets to free is the holder, not the matrix.
    Similarity_Matrix& self = gallery_object(gallery)->self_similarity_matrix();
    self.update_scores();
    holder->matrix = matrix_handle(&self);
    *matrix = holder.release();
  });
}

int zvr_get_gallery_references(zvr_context_type context, zvr_similarity_matrix_type matrix,
                               zvr_gallery_reference_type* query_gallery,
                               zvr_gallery_reference_type* target_gallery) {
  return export_frame([&] {
    constexpr const char* kName = "zvr_get_gallery_references";
    check_comparison_context(context);
    check_similarity_matrix(matrix);
    check_destination(query_gallery, kName);
    check_destination(target_gallery, kName);
    // With one address for both outputs, the second store would overwrite the only pointer to the
    // first holder, and that holder would be lost.
    if (query_gallery == target_gallery) {
      ZVR_RAISE(SDK_REQUIRES_DIFFERENT_DESTINATIONS, kName, __LINE__);
    }
    const Similarity_Matrix& m = *matrix_object(matrix);
    // Both holders are made and filled before either is released, so the caller gets two
    // references or, after an error, none.
    auto query = std::make_unique<zvr_gallery_reference_struct>();
    auto target = std::make_unique<zvr_gallery_reference_struct>();
    query->gallery = gallery_handle(m.query_gallery());
    target->gallery = gallery_handle(m.target_gallery());
    *query_gallery = query.release();
    *target_gallery = target.release();
  });
}

int zvr_get_face_similarity_score(zvr_context_type context, zvr_similarity_matrix_type matrix,
                                  int query_face_id, int target_face_id, float* score) {
  return read_score(
      context, matrix, score, "zvr_get_face_similarity_score",
      [&](const Similarity_Matrix& m) { return m.get_score(query_face_id, target_face_id); });
}

int zvr_get_subject_similarity_score(zvr_context_type context, zvr_similarity_matrix_type matrix,
                                     int query_subject_id, int target_subject_id, float* score) {
  return read_score(
      context, matrix, score, "zvr_get_subject_similarity_score", [&](const Similarity_Matrix& m) {
        return m.get_subject_similarity_matrix_score(query_subject_id, target_subject_id);
      });
}

// Ranking, matching, representatives and clustering.

namespace {

// The smallest accepted length is 1, so 0 and -1 raise. The error carries the name of the calling
// export, but the line number is the one in this helper.
void check_max_list_length(int max_list_length, const char* function) {
  if (max_list_length < 1) ZVR_RAISE(SDK_INVALID_MAX_LIST_LENGTH, function, __LINE__);
}
// The same rule for the number of faces per subject: 1 passes, 0 raises.
void check_max_num_faces(int max_num_faces, const char* function) {
  if (max_num_faces < 1) ZVR_RAISE(SDK_INVALID_MAX_NUM_FACES, function, __LINE__);
}

// The gallery's self-similarity matrix, current.
Similarity_Matrix& current_self_matrix(Gallery& gallery) {
  Similarity_Matrix& matrix = gallery.self_similarity_matrix();
  // The update has to come before the matrix is returned: the choice of representatives reads its
  // scores, and these may be older than the last change of the gallery.
  matrix.update_scores();
  return matrix;
}

// Expects a list that has been checked, as both callers do with check_id_list or
// check_cluster_list; a length of -1 would be a wrong size for the array. A length of 0 never
// reads list.ids, so a null pointer is fine then.
Array<int> array_of(const zvr_id_list_type& list) {
  Array<int> ids(list.length);
  for (int i = 0; i < list.length; ++i) ids[i] = list.ids[i];
  return ids;
}

}  // namespace

int zvr_get_ranked_subject_list(zvr_context_type context, zvr_similarity_matrix_type matrix,
                                int query_subject_id, int max_list_length, float min_score,
                                zvr_score_list_type* ranked_list) {
  constexpr const char* kName = "zvr_get_ranked_subject_list";
  return export_frame([&] {
    check_comparison_context(context);
    check_similarity_matrix(matrix);
    check_destination(ranked_list, kName);
    check_max_list_length(max_list_length, kName);
    // The matrix fills these two side by side: scores[i] belongs to subjects[i]. make_score_list
    // relies on that pairing when it turns them into one public list.
    Array<int> subjects;
    Array<float> scores;
    matrix_object(matrix)->get_ranked_subject_list(query_subject_id, max_list_length, min_score,
                                                   subjects, scores);
    *ranked_list = make_score_list(subjects, scores, true);
  });
}

int zvr_get_best_matching_subjects(zvr_context_type context, zvr_similarity_matrix_type matrix,
                                   zvr_id_list_type query_subject_ids, int one_to_one,
                                   zvr_score_list_type* matches) {
  return export_frame([&] {
    check_comparison_context(context);
    check_similarity_matrix(matrix);
    check_id_list(query_subject_ids);
    check_destination(matches, "zvr_get_best_matching_subjects");
    Array<int> subjects;
    Array<float> scores;
    // Any value of one_to_one other than 0 switches the option on. The query ids are copied into
    // an Array first, so the matrix never works on the caller's memory.
    matrix_object(matrix)->get_best_matching_subjects(array_of(query_subject_ids), one_to_one != 0,
                                                      subjects, scores);
    *matches = make_score_list(subjects, scores, true);
  });
}

int zvr_get_best_matching_subjects_for_clusters(zvr_context_type context,
                                                zvr_similarity_matrix_type matrix,
                                                zvr_cluster_list_type query_clusters,
                                                int one_to_one, zvr_score_list_type* matches) {
  return export_frame([&] {
    check_comparison_context(context);
    check_similarity_matrix(matrix);
    check_cluster_list(query_clusters);
    check_destination(matches, "zvr_get_best_matching_subjects_for_clusters");
    // Each cluster is one query: clusters {1, 2} and {5} become two groups with two ids and one.
    // The order is kept, so group i stands for cluster i of the input.
    Array<Array<int>> groups(query_clusters.length);
    for (int i = 0; i < query_clusters.length; ++i)
      groups[i] = array_of(query_clusters.clusters[i]);
    Array<int> subjects;
    Array<float> scores;
    matrix_object(matrix)->get_best_matching_subjects(groups, one_to_one != 0, subjects, scores);
    *matches = make_score_list(subjects, scores, true);
  });
}

int zvr_get_representative_faces_for_subjects(zvr_context_type context, zvr_gallery_type gallery,
                                              int max_num_faces, zvr_id_list_type* face_ids) {
  constexpr const char* kName = "zvr_get_representative_faces_for_subjects";
  return export_frame([&] {
    check_comparison_context(context);
    check_gallery(gallery);
    check_destination(face_ids, kName);
    check_max_num_faces(max_num_faces, kName);
    // The current_self_matrix call below updates the scores, so an incompatible gallery has to be
    // refused here, before that work begins.
    check_recognizer_compatibility(context, gallery);
    *face_ids = make_id_list(
        current_self_matrix(*gallery_object(gallery)).get_representative_objects(max_num_faces));
  });
}

// Removes the faces that are not representatives. With faces 1 to 5 and representatives 2 and 5,
// the faces 1, 3 and 4 go.
int zvr_trim_subjects_to_representative_faces(zvr_context_type context, zvr_gallery_type* gallery,
                                              int max_num_faces) {
  constexpr const char* kName = "zvr_trim_subjects_to_representative_faces";
  return export_frame([&] {
    check_comparison_context(context);
    Gallery& g = edited_gallery(gallery, kName);
    check_max_num_faces(max_num_faces, kName);
    check_recognizer_compatibility(context, *gallery);
    // The choice is complete before the first removal. Each removal changes the gallery, so
    // picking representatives in between would rest on scores that no longer match it.
    const Array<int> kept = current_self_matrix(g).get_representative_objects(max_num_faces);
    // The set gives a quick answer for each face id in the loop, instead of a search through the
    // whole list every time.
    const std::unordered_set<int> keep(kept.begin(), kept.end());
    for (int id : g.object_ids()) {
      if (keep.count(id) == 0) g.remove_object(id);
    }
  });
}

int zvr_cluster_gallery(zvr_context_type context, zvr_gallery_type* gallery,
                        int clustering_aggressiveness, zvr_cluster_list_type* clusters) {
  constexpr const char* kName = "zvr_cluster_gallery";
  // Answered before the frame, since its cleanup reads *clusters. A null output is thus reported
  // even when the context is bad too.
  if (clusters == nullptr) return kNullDestination;
  *clusters = zvr_cluster_list_type{-1, nullptr};
  return export_frame(
      [&] {
        check_comparison_context(context);
        Gallery& g = edited_gallery(gallery, kName);
        // Same limits as for gallery groups: 0 to 10, both included.
        if (clustering_aggressiveness < 0 || clustering_aggressiveness > 10) {
          ZVR_RAISE(SDK_INVALID_CLUSTERING_AGGRESSIVENESS, kName, __LINE__);
        }
        check_recognizer_compatibility(context, *gallery);
        // The result of the gallery's clustering is converted straight into the output, so an
        // error during the conversion leaves a partial list there for the cleanup.
        cluster_list_to_zvr(g.cluster(clustering_aggressiveness), clusters);
      },
      [&] {
        // This also runs when an early check fails. The list is then still -1 and null, as set
        // before the frame.
        zvr_free_cluster_list(*clusters);
        *clusters = zvr_cluster_list_type{-1, nullptr};
      });
}

namespace {

// The one body behind the enable and disable exports, which differ only in the flag and in the
// name used for errors.
int set_transitive_matching(zvr_context_type context, zvr_similarity_matrix_type* matrix, bool on,
                            const char* function) {
  return export_frame([&] {
    check_comparison_context(context);
    check_destination(matrix, function);
    check_similarity_matrix(*matrix);
    // Only the switch is set here; no update of the scores follows in this export.
    matrix_object(*matrix)->set_transitive_matching(on);
  });
}

}  // namespace

int zvr_enable_transitive_matching(zvr_context_type context, zvr_similarity_matrix_type* matrix) {
  return set_transitive_matching(context, matrix, true, "zvr_enable_transitive_matching");
}

int zvr_disable_transitive_matching(zvr_context_type context, zvr_similarity_matrix_type* matrix) {
  return set_transitive_matching(context, matrix, false, "zvr_disable_transitive_matching");
}

int zvr_is_transitive_matching_enabled(zvr_context_type context, zvr_similarity_matrix_type matrix,
                                       int* enabled) {
  return export_frame([&] {
    check_comparison_context(context);
    check_similarity_matrix(matrix);
    // The output is tested after the matrix, so a bad matrix handle is reported first when both
    // are wrong.
    check_destination(enabled, "zvr_is_transitive_matching_enabled");
    *enabled = matrix_object(matrix)->use_trans_matching() ? 1 : 0;
  });
}

// Gallery and similarity-matrix flat forms.

namespace {

// Public codes of damaged flat forms.
constexpr int kCorruptGallery = 87;
// Used for a damaged matrix in memory only; the file reader below answers kCorruptGallery instead.
constexpr int kCorruptMatrix = 88;
// The public answer to flattening a gallery's own matrix. It replaces the internal error that
// matrix_to_dictionary raises.
constexpr int kCannotFlattenSelfMatrix = 113;

}  // namespace

namespace {

// The three outputs of a matrix read are three different places.
void check_distinct_destinations(const void* query, const void* target, const void* matrix,
                                 const char* function) {
  // All three pairs are compared. If two outputs were one place, the later store would overwrite
  // the earlier handle and the object behind it would be lost. Taking void pointers lets gallery
  // and matrix destinations be compared with each other.
  if (query == target || query == matrix || target == matrix) {
    ZVR_RAISE(SDK_REQUIRES_DIFFERENT_DESTINATIONS, function, __LINE__);
  }
}

}  // namespace

namespace shared_internals {

// Returns ownership as a raw pointer, so the caller has to put it into a handle or a unique_ptr at
// once. The callers here do so in the same expression.
Gallery* gallery_from_dictionary(const Data_Dictionary& dictionary, const Recognizer& recognizer) {
  return new Owned_Gallery(dictionary, recognizer);
}

Data_Dictionary matrix_to_dictionary(const Similarity_Matrix& matrix) {
  // The galleries are checked first, because the form built below contains both of them along with
  // the matrix.
  matrix.check_galleries();
  // A self matrix has no separate query and target to store. The error raised here is an internal
  // one, which zvr_flatten_similarity_matrix turns into code 113.
  if (matrix.is_self()) {
    ZVR_RAISE(ERR_REQUIRES_QUERY_TARGET_SIMILARITY_MATRIX, "zvr_flatten_similarity_matrix",
              __LINE__);
  }
  return matrix.to_data_dictionary_with_galleries();
}

matrix_parts_t matrix_from_dictionary(const Data_Dictionary& dictionary,
                                      const Recognizer& recognizer) {
  // The parts stay in unique_ptrs until all three exist. An error at any later step frees whatever
  // was made so far.
  matrix_parts_t parts;
  parts.matrix = std::make_unique<Similarity_Matrix>(dictionary, recognizer);
  // The galleries keep a recognizer of their own, so that they outlive the context.
  for (const char* key : {"query_gallery", "target_gallery"}) {
    // A missing gallery and one that can't be read as a dictionary end in the same error, so the
    // test here and the catch below raise alike.
    if (!dictionary.has_key(key)) ZVR_RAISE(ERR_NULL_GALLERY, "matrix_from_dictionary", __LINE__);
    Data_Dictionary form;
    try {
      dictionary.get(key, form);
    } catch (const Exception&) {
      ZVR_RAISE(ERR_NULL_GALLERY, "matrix_from_dictionary", __LINE__);
    }
    // The slot follows from the order of the keys. In the first pass query is still empty and is
    // filled; in the second it is set, so target is taken. Swapping the keys would swap the two
    // galleries.
    auto& slot = parts.query ? parts.target : parts.query;
    slot.reset(gallery_from_dictionary(form, recognizer));
  }
  // The matrix gets plain pointers while parts keeps ownership. Moving or releasing a unique_ptr
  // doesn't move the object, so these pointers still hold after the galleries have become the
  // caller's handles.
  parts.matrix->set_galleries(parts.query.get(), parts.target.get());
  return parts;
}

}  // namespace shared_internals

int zvr_flatten_gallery(zvr_context_type context, zvr_gallery_type gallery,
                        zvr_flat_data_type* flat_data) {
  return export_frame([&] {
    check_comparison_context(context);
    check_gallery(gallery);
    check_destination(flat_data, "zvr_flatten_gallery");
    Data_Dictionary dictionary = gallery_object(gallery)->to_data_dictionary();
    // The version is added by the export and not by the gallery's own conversion, so a gallery
    // nested in a matrix form doesn't get this stamp from here.
    dictionary.set("sdk_version", kFlatFormVersion);
    flat_data_encode(dictionary, flat_data);
  });
}

int zvr_unflatten_gallery(zvr_context_type context, zvr_flat_data_type flat_data,
                          zvr_gallery_type* gallery) {
  // The reader checks the context, the form and then the output before it decodes anything. The
  // handle is stored last, so a damaged form leaves *gallery as it was.
  return reader_frame(kCorruptGallery, form_source::memory, [&] {
    check_comparison_context(context);
    check_flat_data(flat_data);
    check_destination(gallery, "zvr_unflatten_gallery");
    *gallery =
        gallery_handle(gallery_from_dictionary(flat_data_decode(flat_data), *context->recognizer));
  });
}

int zvr_flatten_similarity_matrix(zvr_context_type context, zvr_similarity_matrix_type matrix,
                                  zvr_flat_data_type* flat_data) {
  // Nothing is held outside the lambda, so there is no cleanup to give. It is named all the same,
  // because the list that maps internal errors to public codes comes after it.
  return export_frame(
      [&] {
        check_comparison_context(context);
        check_similarity_matrix(matrix);
        check_destination(flat_data, "zvr_flatten_similarity_matrix");
        Data_Dictionary dictionary = matrix_to_dictionary(*matrix_object(matrix));
        dictionary.set("sdk_version", kFlatFormVersion);
        flat_data_encode(dictionary, flat_data);
      },
      no_cleanup{},
      // A gallery's own matrix travels inside the gallery's form.
      {{ERR_REQUIRES_QUERY_TARGET_SIMILARITY_MATRIX, kCannotFlattenSelfMatrix}});
}

int zvr_unflatten_similarity_matrix(zvr_context_type context, zvr_flat_data_type flat_data,
                                    zvr_gallery_type* query_gallery,
                                    zvr_gallery_type* target_gallery,
                                    zvr_similarity_matrix_type* matrix) {
  constexpr const char* kName = "zvr_unflatten_similarity_matrix";
  return reader_frame(kCorruptMatrix, form_source::memory, [&] {
    check_comparison_context(context);
    check_flat_data(flat_data);
    check_destination(matrix, kName);
    check_destination(query_gallery, kName);
    check_destination(target_gallery, kName);
    // This follows the three null checks, so null pointers are reported as such and not as equal
    // destinations.
    check_distinct_destinations(query_gallery, target_gallery, matrix, kName);
    // Everything that can fail is done in this step. The three stores below only release pointers,
    // so the caller gets both galleries and the matrix, or nothing.
    matrix_parts_t parts =
        matrix_from_dictionary(flat_data_decode(flat_data), *context->recognizer);
    *query_gallery = gallery_handle(parts.query.release());
    *target_gallery = gallery_handle(parts.target.release());
    *matrix = matrix_handle(parts.matrix.release());
  });
}

// Files of galleries and similarity matrices.

int zvr_write_gallery(zvr_context_type context, const char* file_name, zvr_gallery_type gallery) {
  // The file gets the same dictionary as the flat form, version included. The name is checked
  // before the gallery is converted.
  return export_frame([&] {
    check_comparison_context(context);
    check_gallery(gallery);
    check_file_name(file_name, "zvr_write_gallery");
    Data_Dictionary dictionary = gallery_object(gallery)->to_data_dictionary();
    dictionary.set("sdk_version", kFlatFormVersion);
    write_dictionary_file(dictionary, file_name);
  });
}

int zvr_read_gallery(zvr_context_type context, const char* file_name, zvr_gallery_type* gallery) {
  // The output is checked before the name, and both before the file is opened, so a null
  // destination is reported without any reading.
  return reader_frame(kCorruptGallery, form_source::file, [&] {
    check_comparison_context(context);
    check_destination(gallery, "zvr_read_gallery");
    check_file_name(file_name, "zvr_read_gallery");
    *gallery = gallery_handle(
        gallery_from_dictionary(read_dictionary_file(file_name), *context->recognizer));
  });
}

int zvr_write_similarity_matrix(zvr_context_type context, const char* file_name,
                                zvr_similarity_matrix_type matrix) {
  return export_frame([&] {
    check_comparison_context(context);
    check_similarity_matrix(matrix);
    // The dictionary is built before the name is checked, unlike in zvr_write_gallery. A self
    // matrix with a null file name is therefore reported for the matrix.
    Data_Dictionary dictionary = matrix_to_dictionary(*matrix_object(matrix));
    check_file_name(file_name, "zvr_write_similarity_matrix");
    dictionary.set("sdk_version", kFlatFormVersion);
    write_dictionary_file(dictionary, file_name);
  });
}

int zvr_read_similarity_matrix(zvr_context_type context, const char* file_name,
                               zvr_gallery_type* query_gallery, zvr_gallery_type* target_gallery,
                               zvr_similarity_matrix_type* matrix) {
  constexpr const char* kName = "zvr_read_similarity_matrix";
  // A damaged matrix file answers the gallery's corrupt code, as this export always has.
  return reader_frame(kCorruptGallery, form_source::file, [&] {
    check_comparison_context(context);
    check_destination(matrix, kName);
    check_destination(query_gallery, kName);
    check_destination(target_gallery, kName);
    // The three places have to differ here as well, since the stores at the end are the same as in
    // the in-memory reader.
    check_distinct_destinations(query_gallery, target_gallery, matrix, kName);
    check_file_name(file_name, kName);
    // Reading, decoding and joining the parts all finish before the first output is written. After
    // an error the three destinations are unchanged and the parts made so far are freed.
    matrix_parts_t parts =
        matrix_from_dictionary(read_dictionary_file(file_name), *context->recognizer);
    *query_gallery = gallery_handle(parts.query.release());
    *target_gallery = gallery_handle(parts.target.release());
    *matrix = matrix_handle(parts.matrix.release());
  });
}
