// The exports of gallery groups: membership, subject differences, clustering settings,
// two-level clustering and ranking across the member galleries.
#include <memory>

#include "production/core/clustering/gallery_group/gallery_group.hpp"
#include "sdk/context.hpp"
#include "sdk/export_frame.hpp"
#include "sdk/export_support.hpp"
#include "sdk/handles.hpp"
#include "sdk/shared_internals.hpp"

using namespace shared_internals;

namespace {

// The public handle is the address of the Gallery_Group itself, so this cast undoes the one made
// by the create, unflatten and read exports. It tests nothing: each caller runs
// check_gallery_group on the handle first.
Gallery_Group* group_object(zvr_gallery_group_type group) {
  return reinterpret_cast<Gallery_Group*>(group);
}

// Every export in this file passes through here, directly or by way of edit_group and read_group.
// The create, unflatten and read exports dereference context->recognizer afterwards, so this check
// has to stay ahead of them.
void check_comparison_context(zvr_context_type context) {
  check_context(context, false, false, false, false, true);
}

// The frame of an export that changes the group: context, pointer (11), handle (10).
template <typename Edit>
int edit_group(zvr_context_type context, zvr_gallery_group_type* group, const char* function,
               Edit&& edit) {
  // The pointer is tested before it is dereferenced, and the handle before it is cast. The order
  // also decides the answer when several arguments are bad: the context wins over the pointer, the
  // pointer over the handle, and the checks inside the edit come last.
  return export_frame([&] {
    check_comparison_context(context);
    check_destination(group, function);
    check_gallery_group(*group);
    edit(*group_object(*group));
  });
}

// The frame of a reading export: a null output answers 11 at once; otherwise the output is
// emptied, then the context and the handle are checked. A failure leaves it empty again.
template <typename Output, typename Query>
int read_group(zvr_context_type context, zvr_gallery_group_type group, Output* out,
               const Output& empty, void (*release)(Output), Query&& query) {
  // This answer stays outside export_frame because the cleanup below dereferences out. A null
  // output therefore wins over a bad context, the reverse of edit_group, where the context is
  // looked at first.
  if (out == nullptr) return kNullDestination;
  *out = empty;
  return export_frame(
      [&] {
        check_comparison_context(context);
        check_gallery_group(group);
        // The group is passed without const so that a query may take a plain Gallery_Group&, as
        // the ranking export does. The other queries bind it as const.
        query(*group_object(group), *out);
      },
      [&] {
        // The cleanup also runs when a check fails before the query has written anything. Release
        // then gets the empty value, which for an id list is length -1 with a null pointer.
        // Outputs with nothing to free, such as the ints, pass a null release.
        if (release != nullptr) release(*out);
        *out = empty;
      });
}

}  // namespace

// The handle is written only after the constructor has returned, so a failed check or construction
// leaves *group as the caller had it. Ownership of the new group passes out through the handle.
int zvr_create_gallery_group(zvr_context_type context, zvr_gallery_group_type* group) {
  return export_frame([&] {
    check_comparison_context(context);
    check_destination(group, "zvr_create_gallery_group");
    *group = reinterpret_cast<zvr_gallery_group_type>(new Gallery_Group(*context->recognizer));
  });
}

int zvr_move_gallery_to_gallery_group(zvr_context_type context, zvr_gallery_group_type* group,
                                      zvr_gallery_type* gallery, int gallery_id) {
  // One name serves both the frame and the raise inside the edit, so every error of this export is
  // reported under the same function.
  constexpr const char* kName = "zvr_move_gallery_to_gallery_group";
  return edit_group(context, group, kName, [&](Gallery_Group& g) {
    // A null gallery pointer has a code of its own here, while the group pointer goes through
    // check_destination. The test must precede the next line, which reads *gallery. It runs after
    // the group's checks, so a bad group is reported first.
    if (gallery == nullptr) ZVR_RAISE(SDK_NULL_REFERENCE_POINTER, kName, __LINE__);
    check_gallery(*gallery);
    // Every refusal comes before the group takes the gallery: the caller keeps it then.
    g.add_gallery(gallery_object(*gallery), gallery_id);
    *gallery = nullptr;
  });
}

// This layer doesn't look at the id. Whether it belongs to a member is for Gallery_Group to judge,
// and an error raised there leaves through the same frame as a failed check.
int zvr_remove_gallery_from_gallery_group(zvr_context_type context, zvr_gallery_group_type* group,
                                          int gallery_id) {
  return edit_group(context, group, "zvr_remove_gallery_from_gallery_group",
                    [&](Gallery_Group& g) { g.remove_gallery(gallery_id); });
}

// Both ids go to the group in the order given, without a range or equality test here. Equal or
// unknown ids are thus the group's decision.
int zvr_set_subject_diff_in_gallery_group(zvr_context_type context, zvr_gallery_group_type* group,
                                          int subject_id_1, int subject_id_2) {
  return edit_group(context, group, "zvr_set_subject_diff_in_gallery_group",
                    [&](Gallery_Group& g) { g.set_subject_diff(subject_id_1, subject_id_2); });
}

int zvr_clear_subject_diff_in_gallery_group(zvr_context_type context, zvr_gallery_group_type* group,
                                            int subject_id_1, int subject_id_2) {
  return edit_group(context, group, "zvr_clear_subject_diff_in_gallery_group",
                    [&](Gallery_Group& g) { g.clear_subject_diff(subject_id_1, subject_id_2); });
}

int zvr_clear_all_subject_diffs_in_gallery_group(zvr_context_type context,
                                                 zvr_gallery_group_type* group) {
  return edit_group(context, group, "zvr_clear_all_subject_diffs_in_gallery_group",
                    [](Gallery_Group& g) { g.clear_all_subject_diffs(); });
}

int zvr_set_num_representative_faces(zvr_context_type context, zvr_gallery_group_type* group,
                                     int num_representative_faces) {
  constexpr const char* kName = "zvr_set_num_representative_faces";
  return edit_group(context, group, kName, [&](Gallery_Group& g) {
    // The smallest accepted count is 1: a call with 0 or -1 raises and leaves the setting
    // unchanged, while 1 goes through.
    if (num_representative_faces < 1) {
      ZVR_RAISE(SDK_INVALID_NUM_REPRESENTATIVE_FACES, kName, __LINE__);
    }
    g.set_num_representative_faces(num_representative_faces);
  });
}

int zvr_set_straggler_cutoff(zvr_context_type context, zvr_gallery_group_type* group,
                             int straggler_cutoff) {
  constexpr const char* kName = "zvr_set_straggler_cutoff";
  return edit_group(context, group, kName, [&](Gallery_Group& g) {
    // Zero is a legal cutoff, unlike the number of representative faces, which starts at 1. Since
    // -1 is refused, it cannot be set through this export, and zvr_get_straggler_cutoff can use it
    // as the mark of a failed read.
    if (straggler_cutoff < 0) ZVR_RAISE(SDK_INVALID_STRAGGLER_CUTOFF, kName, __LINE__);
    g.set_straggler_cutoff(straggler_cutoff);
  });
}

int zvr_get_num_galleries_in_gallery_group(zvr_context_type context, zvr_gallery_group_type group,
                                           int* num_galleries) {
  // The empty value is -1 and not 0, so the output itself tells a failed read from a group that
  // has no galleries.
  return read_group<int>(context, group, num_galleries, -1, nullptr,
                         [](const Gallery_Group& g, int& out) { out = g.num_galleries(); });
}

int zvr_get_gallery_id_list_from_gallery_group(zvr_context_type context,
                                               zvr_gallery_group_type group,
                                               zvr_id_list_type* gallery_ids) {
  // A failed read shows as length -1 with a null pointer. The release function given here is the
  // same one that frees the list after a success.
  return read_group<zvr_id_list_type>(context, group, gallery_ids, {-1, nullptr}, zvr_free_id_list,
                                      [](const Gallery_Group& g, zvr_id_list_type& out) {
                                        out = make_id_list(g.get_gallery_ids());
                                      });
}

int zvr_get_gallery_reference_from_gallery_group(zvr_context_type context,
                                                 zvr_gallery_group_type group, int gallery_id,
                                                 zvr_gallery_reference_type* reference) {
  return read_group<zvr_gallery_reference_type>(
      context, group, reference, nullptr, nullptr,
      [&](const Gallery_Group& g, zvr_gallery_reference_type& out) {
        // The unique_ptr frees the holder if get_gallery raises.
        auto holder = std::make_unique<zvr_gallery_reference_struct>();
        holder->gallery = gallery_handle(g.get_gallery(gallery_id));
        // The release is the last step and nothing after it can fail, so out never points to a
        // half-filled holder. That is why read_group gets no release function for this output.
        out = holder.release();
      });
}

int zvr_get_subject_diffs_from_gallery_group(zvr_context_type context, zvr_gallery_group_type group,
                                             int subject_id, zvr_id_list_type* subject_ids) {
  return read_group<zvr_id_list_type>(context, group, subject_ids, {-1, nullptr}, zvr_free_id_list,
                                      [&](const Gallery_Group& g, zvr_id_list_type& out) {
                                        out = make_id_list(g.get_subject_diffs(subject_id));
                                      });
}

int zvr_get_subject_diff_pairs_from_gallery_group(zvr_context_type context,
                                                  zvr_gallery_group_type group,
                                                  zvr_id_list_type* first_ids,
                                                  zvr_id_list_type* second_ids) {
  // Two outputs don't fit read_group, so its steps are written out for both. The first list is
  // emptied before the second pointer is tested: with a null second_ids the caller still finds -1
  // and null in *first_ids.
  if (first_ids == nullptr) return kNullDestination;
  *first_ids = zvr_id_list_type{-1, nullptr};
  if (second_ids == nullptr) return kNullDestination;
  *second_ids = zvr_id_list_type{-1, nullptr};
  return export_frame(
      [&] {
        check_comparison_context(context);
        check_gallery_group(group);
        const Array<Diff_Pair> pairs = group_object(group)->get_subject_diff_pairs();
        // The two arrays are parallel: pairs (3, 7) and (4, 9) become 3, 4 in the first list and
        // 7, 9 in the second. Index i must mean the same pair in both.
        Array<int> first(pairs.size()), second(pairs.size());
        for (int i = 0; i < pairs.size(); ++i) {
          first[i] = pairs[i].first;
          second[i] = pairs[i].second;
        }
        *first_ids = make_id_list(first);
        *second_ids = make_id_list(second);
      },
      [&] {
        // If making the second list fails, the first already holds memory, so both are released
        // here. A list not made yet still has the empty value stored at the start.
        zvr_free_id_list(*first_ids);
        zvr_free_id_list(*second_ids);
        *first_ids = zvr_id_list_type{-1, nullptr};
        *second_ids = zvr_id_list_type{-1, nullptr};
      });
}

int zvr_get_num_representative_faces(zvr_context_type context, zvr_gallery_group_type group,
                                     int* num_representative_faces) {
  return read_group<int>(
      context, group, num_representative_faces, -1, nullptr,
      [](const Gallery_Group& g, int& out) { out = g.num_representative_faces(); });
}

int zvr_get_straggler_cutoff(zvr_context_type context, zvr_gallery_group_type group,
                             int* straggler_cutoff) {
  return read_group<int>(context, group, straggler_cutoff, -1, nullptr,
                         [](const Gallery_Group& g, int& out) { out = g.straggler_cutoff(); });
}

int zvr_cluster_gallery_group(zvr_context_type context, zvr_gallery_group_type* group,
                              int clustering_aggressiveness, zvr_cluster_list_type* clusters) {
  constexpr const char* kName = "zvr_cluster_gallery_group";
  // The cleanup frees *clusters, so a null pointer has to be turned away before the frame is
  // entered.
  if (clusters == nullptr) return kNullDestination;
  *clusters = zvr_cluster_list_type{-1, nullptr};
  return export_frame(
      [&] {
        check_comparison_context(context);
        check_destination(group, kName);
        check_gallery_group(*group);
        // Both ends of the range are allowed: 0 and 10 pass, -1 and 11 raise.
        if (clustering_aggressiveness < 0 || clustering_aggressiveness > 10) {
          ZVR_RAISE(SDK_INVALID_CLUSTERING_AGGRESSIVENESS, kName, __LINE__);
        }
        // This comes before any clustering, so a group that doesn't fit the context's recognizer
        // is refused with *clusters still empty.
        check_recognizer_compatibility(context, *group);
        // The list is built in place, entry by entry. A failure midway leaves a partly built list
        // in *clusters, which the cleanup below frees.
        cluster_list_to_zvr(group_object(*group)->cluster(clustering_aggressiveness), clusters);
      },
      [&] {
        zvr_free_cluster_list(*clusters);
        *clusters = zvr_cluster_list_type{-1, nullptr};
      });
}

int zvr_get_ranked_subject_list_from_gallery_group(zvr_context_type context,
                                                   zvr_gallery_group_type group, int subject_id,
                                                   int max_list_length, float min_score,
                                                   zvr_score_list_type* ranked_list) {
  constexpr const char* kName = "zvr_get_ranked_subject_list_from_gallery_group";
  return read_group<zvr_score_list_type>(
      context, group, ranked_list, {-1, nullptr, nullptr}, zvr_free_score_list,
      [&](Gallery_Group& g, zvr_score_list_type& out) {
        // The check takes the handle, which the lambda captures, and not g, though both stand for
        // the same group. It comes before the length check, so an incompatible group is reported
        // ahead of a list length of 0.
        check_recognizer_compatibility(context, group);
        if (max_list_length < 1) ZVR_RAISE(SDK_INVALID_MAX_LIST_LENGTH, kName, __LINE__);
        Array<int> ids;
        Array<float> scores;
        g.get_ranked_subject_list(subject_id, max_list_length, min_score, ids, scores);
        // Group rankings keep the raw scale.
        out = make_score_list(ids, scores, false);
      });
}

// The gallery-group flat form.

int zvr_flatten_gallery_group(zvr_context_type context, zvr_gallery_group_type group,
                              zvr_flat_data_type* flat_data) {
  // Unlike the reading exports above, this one tests its output last and doesn't empty it first. A
  // failed check leaves *flat_data as the caller had it.
  return export_frame([&] {
    check_comparison_context(context);
    check_gallery_group(group);
    check_destination(flat_data, "zvr_flatten_gallery_group");
    Data_Dictionary dictionary = group_object(group)->to_data_dictionary();
    // The group's own dictionary is stamped here, between building and encoding.
    // zvr_write_gallery_group adds the same key, so both forms carry the version.
    dictionary.set("sdk_version", kFlatFormVersion);
    flat_data_encode(dictionary, flat_data);
  });
}

int zvr_unflatten_gallery_group(zvr_context_type context, zvr_flat_data_type flat_data,
                                zvr_gallery_group_type* group) {
  constexpr int kCorruptGroup = 89;
  // A damaged form is reported with code 89. The file reader below passes the same code and
  // differs only in the form_source it names.
  return reader_frame(kCorruptGroup, form_source::memory, [&] {
    check_comparison_context(context);
    check_flat_data(flat_data);
    check_destination(group, "zvr_unflatten_gallery_group");
    *group = reinterpret_cast<zvr_gallery_group_type>(
        new Gallery_Group(flat_data_decode(flat_data), *context->recognizer));
  });
}

// Files of gallery groups.

int zvr_write_gallery_group(zvr_context_type context, const char* file_name,
                            zvr_gallery_group_type group) {
  return export_frame([&] {
    check_comparison_context(context);
    check_gallery_group(group);
    // The name is checked before the dictionary is built, so a bad name costs no conversion of the
    // group.
    check_file_name(file_name, "zvr_write_gallery_group");
    Data_Dictionary dictionary = group_object(group)->to_data_dictionary();
    dictionary.set("sdk_version", kFlatFormVersion);
    write_dictionary_file(dictionary, file_name);
  });
}

int zvr_read_gallery_group(zvr_context_type context, const char* file_name,
                           zvr_gallery_group_type* group) {
  constexpr int kCorruptGroup = 89;
  // Both pointers are checked before the file is opened. The group is fully constructed before
  // *group is assigned, so a form that cannot be read doesn't replace the caller's handle.
  return reader_frame(kCorruptGroup, form_source::file, [&] {
    check_comparison_context(context);
    check_destination(group, "zvr_read_gallery_group");
    check_file_name(file_name, "zvr_read_gallery_group");
    *group = reinterpret_cast<zvr_gallery_group_type>(
        new Gallery_Group(read_dictionary_file(file_name), *context->recognizer));
  });
}
