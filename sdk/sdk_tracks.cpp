// The exports of tracks: completed tracks as track lists, their flat form, dispersed faces and
// the source name of a track list.
#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "production/core/detection/threaded/offline_face_detector.hpp"
#include "production/core/detection/threaded/online_face_detector.hpp"
#include "production/core/tracking/track.hpp"
#include "sdk/context.hpp"
#include "sdk/export_frame.hpp"
#include "sdk/export_support.hpp"
#include "sdk/handles.hpp"
#include "sdk/shared_internals.hpp"

using namespace shared_internals;

namespace {

// Indexed by color space, so the table covers values 0 to 4 and an index must be checked before it
// is used here.
constexpr int kBytesPerPixel[] = {1, 3, 3, 4, 3};
constexpr int kIoError = 93;
// The public code of a context whose tracking has no detector (never made by the library).
constexpr int kFatalError = 129;

// A length of -1 marks a list that was not filled. A successful result without tracks has length 0
// instead, so a caller can tell the two apart.
zvr_track_list_type empty_track_list() {
  return zvr_track_list_type{-1, nullptr, 0, nullptr, 0, 0, nullptr};
}

// The caller passes its own function name and line, so the exception points at the check that
// failed and not at this helper.
[[noreturn]] void invalid_track_list(const char* function, int line) {
  throw Exception(SDK_INVALID_TRACK_LIST, "SDK_INVALID_TRACK_LIST", function, __FILE__, line,
                  nullptr);
}

// Allocated tracks marked empty, so that a failure part-way leaves a list the free function
// releases.
zvr_track_type* allocate_tracks(std::size_t count) {
  // The caller owns the array and normally hangs it on a list at once, so that the list's free
  // function finds it if a later step throws.
  zvr_track_type* tracks = allocate_array<zvr_track_type>(count);
  for (std::size_t i = 0; i < count; ++i) {
    tracks[i] = zvr_track_type{};
    tracks[i].tracked_faces = failed_face_list();
    tracks[i].num_visual_instances = -1;
    tracks[i].visual_instances = nullptr;
  }
  return tracks;
}

int frame_of(const Object& face) { return face.tracked_object.frame_number; }

// Expects the faces in frame order, because the start and stop values come from the first and last
// face without a search. A track without faces keeps its id and has zero in the other fields.
// Positions are copied as stored, while width and height are multiplied by the face's scale
// factor: a width of 40 at scale 1.5 counts as 60.
zvr_track_summary_type summary_of(const Track& track) {
  zvr_track_summary_type s{};
  s.track_id = track.id;
  if (track.objects.empty()) return s;
  const Tracked_Object& first = track.objects.front().tracked_object;
  const Tracked_Object& last = track.objects.back().tracked_object;
  s.start_frame_number = first.frame_number;
  s.stop_frame_number = last.frame_number;
  s.start_position_x = first.x;
  s.start_position_y = first.y;
  s.stop_position_x = last.x;
  s.stop_position_y = last.y;
  // Extreme starting values let the first face replace each of them. The maxima start at -FLT_MAX
  // because FLT_MIN is the smallest positive normal float, not the lowest value.
  s.min_dim_width = s.min_dim_height = s.min_confidence = FLT_MAX;
  s.max_dim_width = s.max_dim_height = s.max_confidence = -FLT_MAX;
  float sum_width = 0, sum_height = 0, sum_confidence = 0;
  for (const Object& face : track.objects) {
    const Tracked_Object& t = face.tracked_object;
    const float width = static_cast<float>(t.width) * t.scale_factor;
    const float height = static_cast<float>(t.height) * t.scale_factor;
    s.min_dim_width = std::min(s.min_dim_width, width);
    s.min_dim_height = std::min(s.min_dim_height, height);
    s.max_dim_width = std::max(s.max_dim_width, width);
    s.max_dim_height = std::max(s.max_dim_height, height);
    s.min_confidence = std::min(s.min_confidence, t.confidence);
    s.max_confidence = std::max(s.max_confidence, t.confidence);
    sum_width += width;
    sum_height += height;
    sum_confidence += t.confidence;
  }
  // Not zero, since a track without faces returned above.
  const float n = static_cast<float>(track.objects.size());
  s.avg_dim_width = sum_width / n;
  s.avg_dim_height = sum_height / n;
  s.avg_confidence = sum_confidence / n;
  return s;
}

// The per-frame lists of a list whose tracks are filled: each face handle in the list of its
// frame, tracks in order. Checks every frame and count before placing anything (80).
void place_faces_per_frame(zvr_track_list_type& list, const std::vector<int>& counts,
                           const char* function) {
  // Works in two passes. The first only counts, mapping each face to slot frame minus start_frame:
  // with start_frame 10 and counts {1, 0, 2}, a face of frame 12 belongs to slot 2. The second
  // pass indexes without checks and relies on the first having proved that each slot exists and
  // has room.
  std::vector<int> filled(counts.size(), 0);
  for (int i = 0; i < list.length; ++i) {
    const zvr_face_list_type& faces = list.tracks[i].tracked_faces;
    for (int k = 0; k < faces.length; ++k) {
      // Subtracted in 64 bits, since a frame number and a start frame read from stored data may be
      // too far apart for an int.
      const std::int64_t slot =
          std::int64_t{frame_of(*face_object(faces.faces[k]))} - list.start_frame;
      if (slot < 0 || slot >= static_cast<std::int64_t>(counts.size())) {
        invalid_track_list(function, __LINE__);
      }
      // Stops at the first face too many for its frame. The comparison after the loops finds the
      // opposite case, a frame with fewer faces than its count.
      if (++filled[static_cast<std::size_t>(slot)] > counts[static_cast<std::size_t>(slot)]) {
        invalid_track_list(function, __LINE__);
      }
    }
  }
  if (filled != counts) invalid_track_list(function, __LINE__);
  // The entries are set to empty before num_frames is raised, so a failure in the allocations
  // below leaves a list in which each counted frame can be released.
  list.faces_per_frame = allocate_array<zvr_face_list_type>(counts.size());
  for (std::size_t k = 0; k < counts.size(); ++k) {
    list.faces_per_frame[k] = zvr_face_list_type{0, nullptr, 0, nullptr};
  }
  list.num_frames = static_cast<int>(counts.size());
  for (std::size_t k = 0; k < counts.size(); ++k) {
    // Room for exactly the counted faces. The length stays 0 here and grows as faces are placed,
    // ending equal to the count.
    list.faces_per_frame[k].faces =
        allocate_array<zvr_face_type>(static_cast<std::size_t>(counts[k]));
  }
  for (int i = 0; i < list.length; ++i) {
    const zvr_face_list_type& faces = list.tracks[i].tracked_faces;
    for (int k = 0; k < faces.length; ++k) {
      zvr_face_list_type& frame =
          list.faces_per_frame[frame_of(*face_object(faces.faces[k])) - list.start_frame];
      // Copies the handle and not the record, so a face is reached both through its track and
      // through its frame. The two share one object, which must be released only once.
      frame.faces[frame.length++] = faces.faces[k];
    }
  }
}

// Builds the list in steps that each leave it releasable: tracks first, then the frame range, then
// each track's summary, faces and images, and last the per-frame lists, which need the finished
// face handles and start_frame.
zvr_track_list_type track_list_from_tracks(const std::vector<Track>& tracks) {
  zvr_track_list_type list{static_cast<int>(tracks.size()), nullptr, 0, nullptr, 0, 0, nullptr};
  if (tracks.empty()) return list;
  try {
    list.tracks = allocate_tracks(tracks.size());
    // The range spans all tracks: tracks over frames 5 to 9 and 7 to 12 give first 5 and last 12.
    // Taking just the front and back face of each track relies on its faces being in frame order.
    int first = INT32_MAX, last = INT32_MIN;
    for (const Track& track : tracks) {
      if (track.objects.empty()) continue;
      first = std::min(first, frame_of(track.objects.front()));
      last = std::max(last, frame_of(track.objects.back()));
    }
    // If no track has a face, first still holds its starting value. The list then starts at frame
    // 0 and has no frames.
    list.start_frame = first == INT32_MAX ? 0 : first;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      zvr_track_type& out = list.tracks[i];
      out.summary = summary_of(tracks[i]);
      out.tracked_faces = make_face_list(tracks[i].objects);
      const std::vector<Visual_Instance>& instances = tracks[i].visual_instances;
      out.visual_instances = allocate_array<zvr_visual_instance_type>(instances.size());
      for (std::size_t k = 0; k < instances.size(); ++k) {
        // Placeholders go in before num_visual_instances is set, so that if decompressing an image
        // throws, the instances not yet reached hold null data instead of uninitialized memory.
        out.visual_instances[k] = zvr_visual_instance_type{-1, {nullptr, -1, -1, -1, -1}};
      }
      out.num_visual_instances = static_cast<int>(instances.size());
      for (std::size_t k = 0; k < instances.size(); ++k) {
        out.visual_instances[k].frame_number = instances[k].frame_number;
        instances[k].image.decompress_to_raw_image(&out.visual_instances[k].image);
      }
    }
    // Both ends are included: frames 5 to 12 give 12 - 5 + 1 = 8 counts. Frames without a face
    // keep a count of 0 and still get an entry, so a frame's index is its distance from the start.
    std::vector<int> counts(first == INT32_MAX ? 0 : static_cast<std::size_t>(last - first + 1), 0);
    for (const Track& track : tracks) {
      for (const Object& face : track.objects)
        ++counts[static_cast<std::size_t>(frame_of(face) - first)];
    }
    place_faces_per_frame(list, counts, "track_list_from_tracks");
  } catch (...) {
    // The list is still local, so nobody else could release it. The caller's own record is
    // untouched when the exception passes on.
    zvr_free_track_list(list);
    throw;
  }
  return list;
}

// Dictionary forms.

// The summary's fields under their own names: three ints, then thirteen floats.
constexpr struct {
  // The key is part of the stored form: reading asks for the same name, so renaming one makes data
  // flattened earlier unreadable.
  const char* key;
  // A pointer to member lets one table drive both writing and reading, so the two directions
  // cannot drift apart when a field is added.
  int zvr_track_summary_type::*field;
} kSummaryInts[] = {{"track_id", &zvr_track_summary_type::track_id},
                    {"start_frame_number", &zvr_track_summary_type::start_frame_number},
                    {"stop_frame_number", &zvr_track_summary_type::stop_frame_number}};
constexpr struct {
  const char* key;
  float zvr_track_summary_type::*field;
} kSummaryFloats[] = {{"start_position_x", &zvr_track_summary_type::start_position_x},
                      {"start_position_y", &zvr_track_summary_type::start_position_y},
                      {"stop_position_x", &zvr_track_summary_type::stop_position_x},
                      {"stop_position_y", &zvr_track_summary_type::stop_position_y},
                      {"min_dim_width", &zvr_track_summary_type::min_dim_width},
                      {"min_dim_height", &zvr_track_summary_type::min_dim_height},
                      {"max_dim_width", &zvr_track_summary_type::max_dim_width},
                      {"max_dim_height", &zvr_track_summary_type::max_dim_height},
                      {"avg_dim_width", &zvr_track_summary_type::avg_dim_width},
                      {"avg_dim_height", &zvr_track_summary_type::avg_dim_height},
                      {"min_confidence", &zvr_track_summary_type::min_confidence},
                      {"max_confidence", &zvr_track_summary_type::max_confidence},
                      {"avg_confidence", &zvr_track_summary_type::avg_confidence}};

Data_Dictionary summary_to_dictionary(const zvr_track_summary_type& s) {
  Data_Dictionary d;
  for (const auto& f : kSummaryInts) d.set(f.key, s.*f.field);
  for (const auto& f : kSummaryFloats) d.set(f.key, s.*f.field);
  return d;
}

// All sixteen keys are required, in record order.
zvr_track_summary_type summary_from_dictionary(const Data_Dictionary& d) {
  zvr_track_summary_type s{};
  for (const auto& f : kSummaryInts) d.get(f.key, s.*f.field);
  for (const auto& f : kSummaryFloats) d.get(f.key, s.*f.field);
  return s;
}

// Rows unpadded, whatever the record's bytes per line.
Data_Dictionary raw_image_to_dictionary(const zvr_raw_image_type& image) {
  // Bytes of pixels in one row. An image 10 pixels wide with 3 bytes per pixel gives 30, even if
  // its rows lie 32 bytes apart in memory.
  const std::size_t row = static_cast<std::size_t>(image.width) *
                          static_cast<std::size_t>(kBytesPerPixel[image.color_space]);
  Array<unsigned char> data(static_cast<int>(row * static_cast<std::size_t>(image.height)));
  for (int y = 0; y < image.height; ++y) {
    // Copied row by row because the source advances by bytes_per_line and the destination by the
    // packed row. One copy of the whole block would carry padding along and shift the later rows.
    std::memcpy(
        data.data() + row * static_cast<std::size_t>(y),
        image.data + static_cast<std::size_t>(y) * static_cast<std::size_t>(image.bytes_per_line),
        row);
  }
  Data_Dictionary d;
  d.set("data", data);
  d.set("width", image.width);
  d.set("height", image.height);
  // Describes the packed rows stored here, not the source image. Reading back does not use it and
  // works the row size out from width and color space.
  d.set("bytes_per_line", static_cast<int>(row));
  d.set("color_space", image.color_space);
  return d;
}

// A new raw image; the stored bytes must be exactly its pixels.
zvr_raw_image_type raw_image_from_dictionary(const Data_Dictionary& d) {
  constexpr const char* kName = "raw_image_from_dictionary";
  Array<unsigned char> data;
  int width = 0, height = 0, color_space = 0;
  d.get("data", data);
  d.get("width", width);
  d.get("height", height);
  d.get("color_space", color_space);
  // Has to come before the size is computed, because the value comes from stored data and indexes
  // kBytesPerPixel.
  check_raw_image_color_space(color_space);
  if (width <= 0 || height <= 0) ZVR_RAISE(SDK_INVALID_RAW_IMAGE, kName, __LINE__);
  const std::int64_t size = std::int64_t{width} * height * kBytesPerPixel[color_space];
  if (size > INT32_MAX || size != data.size()) ZVR_RAISE(SDK_INVALID_RAW_IMAGE, kName, __LINE__);
  zvr_raw_image_type image{};
  // The new image belongs to the caller on return. Nothing after this step throws, so it cannot be
  // lost on the way out.
  if (zvr_raw_image_create(&image, width, height, color_space) != 0 || image.data == nullptr) {
    throw Bad_Allocation();
  }
  // One copy for the whole image relies on the created image having unpadded rows, as the stored
  // bytes do.
  std::memcpy(image.data, data.data(), static_cast<std::size_t>(size));
  return image;
}

// Callers run check_track_list first. The checks here cover the source name and the per-frame
// lists, which are read further down.
Data_Dictionary track_list_to_dictionary(const zvr_track_list_type& list, const char* function) {
  if ((list.source_name_length > 0 && list.source_name == nullptr) || list.num_frames < 0 ||
      (list.num_frames > 0 && list.faces_per_frame == nullptr)) {
    invalid_track_list(function, __LINE__);
  }
  Array<Data_Dictionary> tracks(list.length);
  for (int i = 0; i < list.length; ++i) {
    const zvr_track_type& track = list.tracks[i];
    // Holds pointers to the records behind the handles, so the list must stay alive until they
    // have been written.
    Array<const Object*> faces(track.tracked_faces.length);
    for (int k = 0; k < track.tracked_faces.length; ++k) {
      faces[k] = face_object(track.tracked_faces.faces[k]);
    }
    Array<Data_Dictionary> instances(track.num_visual_instances);
    for (int k = 0; k < track.num_visual_instances; ++k) {
      instances[k].set("frame_number", track.visual_instances[k].frame_number);
      instances[k].set("image", raw_image_to_dictionary(track.visual_instances[k].image));
    }
    tracks[i].set("summary", summary_to_dictionary(track.summary));
    tracks[i].set("tracked_faces", Object::list_to_data_dictionary(faces));
    tracks[i].set("visual_instances", instances);
  }
  Data_Dictionary d;
  d.set("track_list", tracks);
  // The length only decides whether there is a name; the text itself is read up to its terminating
  // zero. Without a name the key is left out, and reading tests for the key.
  if (list.source_name_length > 0) d.set("source_name", std::string(list.source_name));
  d.set("start_frame", list.start_frame);
  Array<int> counts(list.num_frames);
  // Only the number of faces per frame is stored. Reading rebuilds the lists from the faces' own
  // frame numbers, in track order, so a different order within a frame is not kept.
  for (int k = 0; k < list.num_frames; ++k) counts[k] = list.faces_per_frame[k].length;
  d.set("faces_per_frame", counts);
  return d;
}

// Fills *out (already empty) from the dictionary; on failure the caller frees it.
void track_list_from_dictionary(const Data_Dictionary& d, zvr_track_list_type* out,
                                const char* function) {
  Array<Data_Dictionary> tracks;
  d.get("track_list", tracks);
  // A size of zero or less counts as no tracks.
  const int n = tracks.size() > 0 ? tracks.size() : 0;
  if (n == 0) {
    // Turns the -1 of the empty list into a valid list without tracks. The remaining keys are not
    // read in this case.
    out->length = 0;
    return;
  }
  // The length is set after the allocation has succeeded, so a failure here leaves the list as
  // empty as it came in.
  out->tracks = allocate_tracks(static_cast<std::size_t>(n));
  out->length = n;
  for (int i = 0; i < n; ++i) {
    zvr_track_type& track = out->tracks[i];
    Data_Dictionary summary, faces;
    tracks[i].get("summary", summary);
    track.summary = summary_from_dictionary(summary);
    tracks[i].get("tracked_faces", faces);
    const Array_List<Object> records = Object::list_from_data_dictionary(faces);
    track.tracked_faces = make_face_list(std::vector<Object>(records.begin(), records.end()));
    Array<Data_Dictionary> instances;
    tracks[i].get("visual_instances", instances);
    const int count = instances.size() > 0 ? instances.size() : 0;
    track.visual_instances =
        allocate_array<zvr_visual_instance_type>(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) {
      // As when building from tracks, placeholders come before the count, so an image that fails
      // to load leaves the rest releasable.
      track.visual_instances[k] = zvr_visual_instance_type{-1, {nullptr, -1, -1, -1, -1}};
    }
    track.num_visual_instances = count;
    for (int k = 0; k < count; ++k) {
      Data_Dictionary image;
      instances[k].get("frame_number", track.visual_instances[k].frame_number);
      instances[k].get("image", image);
      track.visual_instances[k].image = raw_image_from_dictionary(image);
    }
  }
  if (d.has_key("source_name")) {
    std::string name;
    d.get("source_name", name);
    zvr_string_type copy = make_string(name);
    // The list takes over the copied string, which is freed together with it.
    out->source_name = copy.string;
    out->source_name_length = copy.length;
  }
  // Must be read before the faces are placed, since their slots are counted from it.
  d.get("start_frame", out->start_frame);
  Array<int> stored;
  d.get("faces_per_frame", stored);
  std::vector<int> counts(stored.begin(), stored.end());
  for (int c : counts) {
    // Refused before the counts can serve as array sizes.
    if (c < 0) invalid_track_list(function, __LINE__);
  }
  // Proves the stored counts against the faces just read. With start frame 10 and faces in frames
  // 10, 10 and 11, counts {2, 1} pass, while {1, 2} fail on the second face of frame 10.
  place_faces_per_frame(*out, counts, function);
  // Holds the finished list to the same check that the exports apply to lists handed in by
  // callers.
  check_track_list(*out);
}

// The detector that keeps the context's tracks.
Combined_Face_Detector& tracking_detector(zvr_context_type context, const char* function) {
  // The batch detector wins if a context has both. The reference stays owned by the context, so it
  // must not outlive it. Having neither raises ERR_UNSUPPORTED_USE, which the exports using this
  // function turn into kFatalError.
  if (context->batch_detector) return *context->batch_detector;
  if (context->serial_detector) return *context->serial_detector;
  ZVR_RAISE(ERR_UNSUPPORTED_USE, function, __LINE__);
}

// Face records of a public face list, copied.
std::vector<Object> records_of(const zvr_face_list_type& faces) {
  // The copies are independent of the caller's handles, which stay with the caller. A negative
  // length gives no records; without the guard, reserve would see it as a huge size.
  std::vector<Object> records;
  records.reserve(static_cast<std::size_t>(faces.length > 0 ? faces.length : 0));
  for (int k = 0; k < faces.length; ++k) records.push_back(*face_object(faces.faces[k]));
  return records;
}

void check_max_num_faces(int max_num_faces, const char* function) {
  if (max_num_faces < 1) ZVR_RAISE(SDK_INVALID_MAX_NUM_FACES, function, __LINE__);
}

}  // namespace

int zvr_get_completed_tracks(zvr_context_type context, zvr_track_list_type* tracks) {
  constexpr const char* kName = "zvr_get_completed_tracks";
  // Answered directly, as there is no record to fill or to reset.
  if (tracks == nullptr) return kNullDestination;
  *tracks = empty_track_list();
  return export_frame(
      [&] {
        check_context(context, true, false, true);
        // A context that discards its completed tracks has none to hand over, so the call is
        // refused instead of returning a list that looks validly empty.
        if (context->settings.discard_completed_tracks != 0) {
          ZVR_RAISE(SDK_DISCARD_COMPLETED_TRACKS_MUST_BE_DISABLED, kName, __LINE__);
        }
        *tracks = track_list_from_tracks(tracking_detector(context, kName).get_completed_tracks());
      },
      [&] {
        // Runs on failure. Resetting the record after the release leaves no dangling pointers, so
        // a caller who frees it again does no harm.
        zvr_free_track_list(*tracks);
        *tracks = empty_track_list();
      },
      {{ERR_UNSUPPORTED_USE, kFatalError}});
}

int zvr_finalize_tracks(zvr_context_type context) {
  constexpr const char* kName = "zvr_finalize_tracks";
  Combined_Face_Detector* detector = nullptr;
  // Split into two frames so that the change of code applies only to finding the detector. An
  // ERR_UNSUPPORTED_USE raised while finalizing is not turned into kFatalError.
  const int code = export_frame(
      [&] {
        check_context(context, true, false, true);
        // A pointer carries the detector out of the first frame into the second. It is set
        // whenever the code is 0, which the return in between ensures.
        detector = &tracking_detector(context, kName);
      },
      no_cleanup{}, {{ERR_UNSUPPORTED_USE, kFatalError}});
  if (code != 0) return code;
  return export_frame([&] { detector->finalize_tracks(); });
}

// The track is passed by value, but its handles still belong to the caller and are only read. The
// result holds new faces made from copies, so the two can be freed independently.
int zvr_get_dispersed_faces_from_track(zvr_context_type context, zvr_track_type track,
                                       int max_num_faces, zvr_face_list_type* faces) {
  constexpr const char* kName = "zvr_get_dispersed_faces_from_track";
  if (faces == nullptr) return kNullDestination;
  // Every member, the source name too: the caller frees the list with zvr_free_face_list, which
  // would otherwise free whatever the caller's record held there.
  *faces = failed_face_list();
  // Needs no cleanup: the result is assigned in the last step, so a failure before it leaves the
  // failed list in place.
  return export_frame([&] {
    check_context(context, false, false, true, true);
    check_track(track);
    check_max_num_faces(max_num_faces, kName);
    const std::vector<Object> picked =
        select_dispersed_faces(records_of(track.tracked_faces), max_num_faces, *context->extractor);
    *faces = make_face_list(picked);
  });
}

// Picks faces track by track and reports where each one sits in the list instead of copying it.
// The three result arrays run in parallel: entry i gives the frame number, the position within
// that frame's list and the index of the track.
int zvr_get_dispersed_faces_from_track_list(zvr_context_type context,
                                            zvr_track_list_type track_list, int max_num_faces,
                                            zvr_dispersed_results_type* results) {
  constexpr const char* kName = "zvr_get_dispersed_faces_from_track_list";
  if (results == nullptr) return kNullDestination;
  *results = zvr_dispersed_results_type{-1, nullptr, nullptr, nullptr};
  return export_frame(
      [&] {
        check_context(context, false, false, true, true);
        check_track_list(track_list);
        check_max_num_faces(max_num_faces, kName);
        // A list with frames but no per-frame lists has nothing to search. With num_frames 0 the
        // call goes on, and any picked face fails the range check below.
        if (track_list.length > 0 && track_list.num_frames > 0 &&
            track_list.faces_per_frame == nullptr) {
          invalid_track_list(kName, __LINE__);
        }
        // Gathered in vectors because the total is unknown until all tracks are done. Nothing is
        // allocated for the caller until every face has been located.
        std::vector<int> frames, indexes, track_indexes;
        for (int i = 0; i < track_list.length; ++i) {
          const zvr_track_type& track = track_list.tracks[i];
          const std::vector<Object> picked = select_dispersed_faces(
              records_of(track.tracked_faces), max_num_faces, *context->extractor);
          for (const Object& face : picked) {
            const int f = frame_of(face);
            // With start_frame 10, a face of frame 12 is looked up in list 2. The result still
            // reports frame number 12, not 2.
            const std::int64_t k = std::int64_t{f} - track_list.start_frame;
            if (k < 0 || k >= track_list.num_frames) invalid_track_list(kName, __LINE__);
            const zvr_face_list_type& frame = track_list.faces_per_frame[k];
            if (frame.length < 0 || (frame.length > 0 && frame.faces == nullptr)) {
              invalid_track_list(kName, __LINE__);
            }
            int j = -1;
            for (int p = 0; p < frame.length && j < 0; ++p) {
              // Picked faces are copies, so their handles cannot be compared and the track id has
              // to identify them. This needs ids that differ between tracks and faces whose
              // track_id equals their track's summary; the first match in the frame is taken.
              if (frame.faces[p] != nullptr &&
                  face_object(frame.faces[p])->tracked_object.track_id == track.summary.track_id) {
                j = p;
              }
            }
            // A face present in its track but not in its frame means the two views of the list
            // disagree, so the whole call fails instead of skipping the face.
            if (j < 0) invalid_track_list(kName, __LINE__);
            frames.push_back(f);
            indexes.push_back(j);
            track_indexes.push_back(i);
          }
        }
        const std::size_t n = frames.size();
        results->frame_numbers = allocate_array<int>(n);
        results->face_indexes = allocate_array<int>(n);
        results->track_indexes = allocate_array<int>(n);
        std::copy(frames.begin(), frames.end(), results->frame_numbers);
        std::copy(indexes.begin(), indexes.end(), results->face_indexes);
        std::copy(track_indexes.begin(), track_indexes.end(), results->track_indexes);
        // Set last, so the length stays -1 until all three arrays are filled.
        results->length = static_cast<int>(n);
      },
      [&] {
        zvr_free_dispersed_results(*results);
        *results = zvr_dispersed_results_type{-1, nullptr, nullptr, nullptr};
      });
}

int zvr_add_source_to_track_list(zvr_track_list_type* tracks, const char* source_name) {
  if (tracks == nullptr) return kNullDestination;
  return export_frame([&] {
    if (source_name == nullptr)
      ZVR_RAISE(SDK_NULL_STRING, "zvr_add_source_to_track_list", __LINE__);
    check_track_list(*tracks);
    // The copy is made before the old name is freed. If copying fails the list keeps its old name,
    // and passing the list's own name as the new one works too.
    const zvr_string_type copy = make_string(source_name);
    // Released with free, so a name already in the list must come from the matching allocator and
    // not be a literal or a caller's buffer.
    std::free(tracks->source_name);
    tracks->source_name = copy.string;
    tracks->source_name_length = copy.length;
  });
}

int zvr_flatten_track_list(zvr_context_type context, zvr_track_list_type track_list,
                           zvr_flat_data_type* flat_data) {
  if (flat_data == nullptr) return kNullDestination;
  *flat_data = zvr_flat_data_type{0, nullptr};
  return export_frame(
      [&] {
        check_context(context, false, false, true);
        check_track_list(track_list);
        // Goes through the dictionary form, which is complete before any bytes are encoded, so an
        // invalid list is refused before output is produced.
        Data_Dictionary dictionary = track_list_to_dictionary(track_list, "zvr_flatten_track_list");
        dictionary.set("sdk_version", kFlatFormVersion);
        flat_data_encode(dictionary, flat_data);
      },
      [&] {
        zvr_free_flat_data(*flat_data);
        *flat_data = zvr_flat_data_type{0, nullptr};
      });
}

int zvr_unflatten_track_list(zvr_context_type context, zvr_flat_data_type flat_data,
                             zvr_track_list_type* track_list) {
  if (track_list == nullptr) return kNullDestination;
  *track_list = empty_track_list();
  return export_frame(
      [&] {
        check_context(context, false, false, true);
        check_flat_data(flat_data);
        // Fills the caller's record in place, so a failure part-way leaves some tracks in it. The
        // cleanup below releases these, which is why the record had to be emptied before the frame
        // began.
        track_list_from_dictionary(flat_data_decode(flat_data), track_list,
                                   "zvr_unflatten_track_list");
      },
      [&] {
        zvr_free_track_list(*track_list);
        *track_list = empty_track_list();
      },
      // A track list has no corrupt code: bytes cut short are an I/O error, as a bad start is.
      {{ERR_READ_ERROR, kIoError}});
}
