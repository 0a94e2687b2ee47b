// The exports of images, faces, detection and the face flat forms.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "production/core/detection/threaded/offline_face_detector.hpp"
#include "production/core/detection/threaded/online_face_detector.hpp"
#include "production/core/general/io/io.hpp"
#include "production/core/general/io/memory_io.hpp"
#include "production/core/types/image_raw_io.hpp"
#include "sdk/context.hpp"
#include "sdk/export_frame.hpp"
#include "sdk/export_support.hpp"
#include "sdk/handles.hpp"
#include "sdk/shared_internals.hpp"

using namespace shared_internals;

namespace {

// Public codes of damaged flat data: a face has a corrupt code of its own, a list does not.
constexpr int kCorruptFace = 86;
// zvr_unflatten_face_list maps ERR_READ_ERROR to this code, so a list cut short in memory answers
// 93, while a single face cut short answers kCorruptFace.
constexpr int kIoError = 93;

// Clean-up for exports that fill a raw image. They set data to null before doing any work, so null
// here means nothing was allocated yet. Nulling it again after the free leaves the caller no
// dangling pointer and makes a second call harmless.
void free_raw_image(zvr_raw_image_type* raw) {
  if (raw->data == nullptr) return;
  zvr_raw_image_free(*raw);
  raw->data = nullptr;
}

}  // namespace

namespace shared_internals {

// flat is filled only after the whole dictionary has been written, so a throw leaves the caller's
// record as it was. On success the malloc-style buffer belongs to the caller, who releases it
// through zvr_free_flat_data.
void flat_data_encode(const Data_Dictionary& dictionary, zvr_flat_data_type* flat) {
  // The writer hands its buffer over instead of freeing it; a failure part-way frees it here.
  Memory_Writer writer(false);
  try {
    dictionary.write_dictionary(writer);
  } catch (...) {
    std::free(writer.data());
    throw;
  }
  flat->length = writer.size();
  flat->data = writer.data();
}

void check_file_name(const char* file_name, const char* function) {
  if (file_name == nullptr) ZVR_RAISE(SDK_NULL_FILE_NAME, function, __LINE__);
}

// Writes the same dictionary form as flat_data_encode, but straight into a file, which is why a
// gallery file can be read back as flat data.
void write_dictionary_file(const Data_Dictionary& dictionary, const char* file_name) {
  IO::File_Writer writer(file_name);
  dictionary.write_dictionary(writer);
  // Closed by hand because a destructor cannot normally report an error: this is the last point at
  // which a failed write can still reach the caller.
  writer.close();
}

// Reads one dictionary from the start of the file. Nothing here checks that the file ends there,
// so bytes after the dictionary go unnoticed.
Data_Dictionary read_dictionary_file(const char* file_name) {
  IO::File_Reader reader(file_name);
  Data_Dictionary dictionary;
  dictionary.read_dictionary(reader);
  return dictionary;
}

// Only borrows the caller's block: flat is a pointer and a length passed by value, and nothing
// here frees it. Damaged bytes throw out of read_dictionary, and the calling export decides which
// public code that becomes.
Data_Dictionary flat_data_decode(zvr_flat_data_type flat) {
  Memory_Reader reader(flat.data, flat.length);
  Data_Dictionary dictionary;
  dictionary.read_dictionary(reader);
  return dictionary;
}

}  // namespace shared_internals

// Images.

int zvr_create_image(zvr_raw_image_type raw_image, zvr_image_type* image) {
  // The raw image is checked before the destination, so null pixel data together with a null
  // destination reports the bad image. The handle is stored last, which leaves *image untouched
  // after a failure.
  return export_frame([&] {
    check_raw_image(raw_image);
    check_destination(image, "zvr_create_image");
    auto made = std::make_unique<zvr_image_struct>();
    made->image = image_raw_io::read_from_raw_image(raw_image);
    // Runs on the finished handle while the unique_ptr still owns it, so a handle that does not
    // pass is destroyed here and not given out.
    check_image(made.get());
    *image = made.release();
  });
}

int zvr_image_to_raw_image(zvr_image_type image, zvr_raw_image_type* raw_image) {
  // Must come before export_frame, because the next statement writes through the pointer. A null
  // destination therefore wins over a null image.
  if (raw_image == nullptr) return kNullDestination;
  raw_image->data = nullptr;
  // The second callable is the clean-up for a failed call. It relies on data having been nulled
  // above, or it would free whatever pointer the caller's record happened to hold.
  return export_frame(
      [&] {
        check_image(image);
        *raw_image = image_raw_io::write_to_raw_image(image->image);
        // The result is checked after it has been stored, so a refused result is still reachable
        // for the clean-up to free.
        check_raw_image(*raw_image);
      },
      [&] { free_raw_image(raw_image); });
}

// At most one side may be positive; -1 and 0 both pass as a side left open. So 100 by 0 and 100 by
// -1 are accepted, while 100 by 100 and -2 by 0 are refused. Padding must be greater than -1, so
// -0.5 is allowed.
int zvr_crop_face_from_image(zvr_context_type context, zvr_image_type image, zvr_face_type face,
                             int width, int height, float padding, int rotate_upright,
                             zvr_raw_image_type* raw_image) {
  constexpr const char* kName = "zvr_crop_face_from_image";
  return export_frame([&] {
    check_context(context);
    check_image(image);
    check_face(face);
    if (width < -1) ZVR_RAISE(SDK_INVALID_WIDTH, kName, __LINE__);
    if (height < -1) ZVR_RAISE(SDK_INVALID_HEIGHT, kName, __LINE__);
    if (width > 0 && height > 0) ZVR_RAISE(SDK_INVALID_WIDTH_HEIGHT_COMBINATION, kName, __LINE__);
    // NaN is no padding either.
    if (!(padding > -1.0f)) ZVR_RAISE(SDK_INVALID_PADDING, kName, __LINE__);
    check_destination(raw_image, kName);
    Image& source = *image->image;
    // The channels are cut in the colour space the image already has, and the same value labels
    // the result, so a gray image gives a gray crop.
    const int color_space = source.native_color_space();
    const Array_List<Byte_Matrix> cut =
        geometry_detection(*face_object(face))
            .scaled_and_rotated_image(source.get_byte_channels(color_space), padding,
                                      rotate_upright != 0, width, height);
    *raw_image = image_raw_io::write_to_raw_image(make_byte_image(cut, color_space));
  });
}

// For 32 pixels: 32 * 2.69 * 0.03125 = 2.69, whose base-10 logarithm 0.42975 times 13.288 gives
// 5.7105. For 100 pixels the result is 12.2861. Zero pixels pass the check and give minus infinity
// with a success code.
int zvr_get_size_from_pixels(int num_pixels, float* size) {
  return export_frame([&] {
    if (num_pixels < 0) ZVR_RAISE(SDK_INVALID_NUM_PIXELS, "zvr_get_size_from_pixels", __LINE__);
    check_destination(size, "zvr_get_size_from_pixels");
    // The rounding steps are part of the result: double product, float logarithm, double scale.
    const float scaled = static_cast<float>(static_cast<double>(num_pixels) * 2.69 * 0.03125);
    *size = static_cast<float>(13.288 * static_cast<double>(std::log10(scaled)));
  });
}

// Face accessors.

int zvr_get_face_attributes(zvr_face_type face, zvr_face_attributes_type* attributes) {
  return export_frame([&] {
    check_destination(attributes, "zvr_get_face_attributes");
    check_face(face);
    const Object& f = *face_object(face);
    // For a face with a track this is its tracked detection, so position, size, pose and
    // confidence below describe the track, while landmarks and thumbnail are still read from the
    // face itself.
    const Detected_Object& d = geometry_detection(f);
    // The reported centre is not the stored x and y: a frontal face stored at (100, 80) with scale
    // 1 comes out at (100, 82), and yaw moves x as well.
    const Point_Generic<float> centre = d.shifted_position();
    zvr_face_attributes_type& a = *attributes;
    a.x = centre.x;
    a.y = centre.y;
    a.width = static_cast<float>(d.width) * d.scale_factor;
    a.height = static_cast<float>(d.height) * d.scale_factor;
    a.yaw = d.yaw;
    a.pitch = d.pitch;
    a.roll = d.roll;
    // Four steps per doubling of the scale: 4 * log2(scale), so scale 1 gives 0, scale 2 gives 4
    // and scale 0.5 gives -4.
    a.size = 4.0f * std::log(d.scale_factor) / std::log(2.0f);
    a.confidence = d.confidence;
    a.num_landmarks = f.landmarks.count();
    a.has_thumbnail = f.has_thumbnail() ? 1 : 0;
    // A track_id of -1 marks a face without a track. The three track fields then read -1 together,
    // whatever the tracked object still holds.
    const bool tracked = f.tracked_object.track_id != -1;
    a.frame_number = tracked ? f.tracked_object.frame_number : -1;
    a.track_id = tracked ? f.tracked_object.track_id : -1;
    a.track_confidence_level = tracked ? f.tracked_object.confidence_level : -1;
    check_face_attributes(a);
  });
}

int zvr_get_face_landmarks(zvr_face_type face, zvr_landmark_list_type* landmarks) {
  return export_frame(
      [&] {
        check_destination(landmarks, "zvr_get_face_landmarks");
        // Nulled before check_face can throw, since the clean-up frees this pointer and the caller
        // may have passed a record with garbage in it.
        landmarks->landmarks = nullptr;
        check_face(face);
        const Array_List<Detected_Object>& found = face_object(face)->landmarks;
        landmarks->length = found.count();
        // A face without landmarks gives length 0 and a null array, which counts as success.
        landmarks->landmarks =
            allocate_array<zvr_landmark_type>(static_cast<std::size_t>(found.count()));
        for (int i = 0; i < found.count(); ++i) {
          landmarks->landmarks[i] =
              zvr_landmark_type{model_category_to_zvr_landmark_category(found[i].model_category),
                                found[i].x, found[i].y};
        }
        check_landmark_list(*landmarks);
      },
      [&] {
        // The destination is checked inside the frame, so the clean-up also runs when it is null
        // and has to test for that itself.
        if (landmarks == nullptr) return;
        std::free(landmarks->landmarks);
        landmarks->landmarks = nullptr;
      });
}

int zvr_remove_face_landmarks(zvr_context_type context, zvr_face_type* face) {
  // Edits the object behind the handle in place; the pointer to the handle is required, but *face
  // keeps its value. Removing landmarks from a face that has none succeeds, unlike removing a
  // thumbnail.
  return export_frame([&] {
    check_context(context);
    check_destination(face, "zvr_remove_face_landmarks");
    check_face(*face);
    // Other copies share the old list and keep it.
    face_object(*face)->landmarks = Array_List<Detected_Object>();
  });
}

int zvr_get_face_boundary(zvr_face_type face, int bounding_box_style, zvr_polygon_type* polygon) {
  return export_frame(
      [&] {
        check_destination(polygon, "zvr_get_face_boundary");
        *polygon = zvr_polygon_type{0, nullptr};
        check_face(face);
        check_bounding_box_style(bounding_box_style);
        // Style 1 asks for the tight outline and style 0 for the standard one;
        // check_bounding_box_style has refused other values by now.
        const Polygon boundary =
            geometry_detection(*face_object(face)).get_boundary(bounding_box_style == 1, 0.5f);
        polygon->vertices = allocate_array<zvr_vertex_type>(boundary.size());
        for (std::size_t i = 0; i < boundary.size(); ++i) {
          polygon->vertices[i] = zvr_vertex_type{boundary[i].x, boundary[i].y};
        }
        // The length is set after the vertices are in place. If anything fails before that, the
        // clean-up frees the array and puts the record back to zero and null.
        polygon->length = static_cast<int>(boundary.size());
        check_polygon(*polygon);
      },
      [&] {
        if (polygon == nullptr) return;
        std::free(polygon->vertices);
        *polygon = zvr_polygon_type{0, nullptr};
      });
}

int zvr_extract_face_thumbnail(zvr_context_type context, zvr_image_type image,
                               zvr_face_type* face) {
  return export_frame([&] {
    check_context(context);
    check_image(image);
    Object& f = face_at(face, "zvr_extract_face_thumbnail");
    // A thumbnail already present is kept and the image is not used. To take one from another
    // image, remove the old thumbnail first.
    if (f.has_thumbnail()) return;
    f.extract_thumbnail(image->image);
  });
}

int zvr_get_face_thumbnail(zvr_context_type context, zvr_face_type face,
                           zvr_raw_image_type* thumbnail) {
  // Checked outside the frame, as in zvr_image_to_raw_image, so the pointer can be cleared before
  // the context, face and thumbnail checks can fail.
  if (thumbnail == nullptr) return kNullDestination;
  thumbnail->data = nullptr;
  return export_frame(
      [&] {
        check_context(context);
        check_face(face);
        const Object& f = *face_object(face);
        if (!f.has_thumbnail()) ZVR_RAISE(SDK_NO_THUMBNAIL, "zvr_get_face_thumbnail", __LINE__);
        f.thumbnail.decompress_to_raw_image(thumbnail);
        // Thumbnail bytes come from flat data too, which is outside input.
        if (thumbnail->data == nullptr) ZVR_RAISE(ERR_IO_ERROR, "zvr_get_face_thumbnail", __LINE__);
      },
      [&] { free_raw_image(thumbnail); });
}

int zvr_remove_face_thumbnail(zvr_context_type context, zvr_face_type* face) {
  return export_frame([&] {
    check_context(context);
    check_destination(face, "zvr_remove_face_thumbnail");
    check_face(*face);
    Object& f = *face_object(*face);
    // Removing a thumbnail that is not there is an error and not a silent success.
    if (!f.has_thumbnail()) ZVR_RAISE(SDK_NO_THUMBNAIL, "zvr_remove_face_thumbnail", __LINE__);
    f.remove_thumbnail();
  });
}

int zvr_get_face_string(zvr_context_type context, zvr_face_type face, zvr_string_type* string) {
  return export_frame(
      [&] {
        check_destination(string, "zvr_get_face_string");
        *string = zvr_string_type{0, nullptr};
        check_context(context);
        // The destination has been emptied by now, so a failure from here on lets the clean-up
        // free an empty string record and not the caller's stale pointer.
        check_face(face);
        *string = make_string(face_object(face)->string);
        check_string(*string);
      },
      [&] {
        if (string == nullptr) return;
        zvr_free_string(*string);
        *string = zvr_string_type{0, nullptr};
      });
}

int zvr_set_face_string(zvr_context_type context, zvr_face_type* face, const char* string) {
  return export_frame([&] {
    check_context(context);
    check_destination(face, "zvr_set_face_string");
    check_face(*face);
    // Assigning a null char pointer to a std::string is undefined, so it is refused here. An empty
    // text is accepted and clears the stored string.
    if (string == nullptr) ZVR_RAISE(SDK_NULL_STRING, "zvr_set_face_string", __LINE__);
    face_object(*face)->string = string;
  });
}

// Detection.

int zvr_detect_faces(zvr_context_type context, zvr_image_type image, zvr_face_list_type* faces) {
  if (faces == nullptr) return kNullDestination;
  // The whole empty value, so that a caller may free the record after any failure.
  *faces = failed_face_list();
  return export_frame([&] {
    check_context(context, true);
    check_image(image);
    // serial_detector is set only for contexts in serial mode, so a batch context with detection
    // enabled gets past check_context and is turned away here.
    if (!context->serial_detector) {
      ZVR_RAISE(SDK_REQUIRES_SERIAL_MODE_DETECTION, "zvr_detect_faces", __LINE__);
    }
    *faces = make_face_list(context->serial_detector->detect(image->image));
  });
}

int zvr_detect_face_landmarks(zvr_context_type context, zvr_image_type image, zvr_face_type* face) {
  return export_frame([&] {
    // The face comes first here, ahead of the context and the image, so a null face with a null
    // context reports the face.
    Object& f = face_at(face, "zvr_detect_face_landmarks");
    check_context(context, true, true);
    check_image(image);
    if (!context->serial_detector) {
      ZVR_RAISE(SDK_REQUIRES_SERIAL_MODE_DETECTION, "zvr_detect_face_landmarks", __LINE__);
    }
    // Works on the face's own object, so the landmarks appear behind the caller's existing handle.
    context->serial_detector->detect_landmarks(image->image, f);
  });
}

int zvr_add_image_to_detection_queue(zvr_context_type context, zvr_image_type image) {
  return export_frame([&] {
    check_context(context, true);
    check_image(image);
    if (!context->batch_detector) {
      ZVR_RAISE(SDK_REQUIRES_BATCH_MODE_DETECTION, "zvr_add_image_to_detection_queue", __LINE__);
    }
    // The image joins the batch and its faces are collected later by zvr_get_detection_results. An
    // earlier job that has already failed may report its error through this call.
    context->batch_detector->add_image(image->image);
  });
}

int zvr_get_detection_results(zvr_context_type context, zvr_image_results_list_type* results) {
  if (results == nullptr) return kNullDestination;
  *results = zvr_image_results_list_type{-1, nullptr};
  return export_frame(
      [&] {
        constexpr const char* kName = "zvr_get_detection_results";
        check_context(context, true);
        // Tested before the detector mode, so a serial context with tracking reports the tracking
        // error and not the mode error.
        if (context->settings.tracking_enabled != 0) {
          ZVR_RAISE(SDK_REQUIRES_TRACKING_DISABLED, kName, __LINE__);
        }
        if (!context->batch_detector) ZVR_RAISE(SDK_REQUIRES_BATCH_MODE_DETECTION, kName, __LINE__);
        // One inner vector per queued image, in the order the images were added. Collecting
        // empties the queue: a second call without new images gives a list of length 0.
        const std::vector<std::vector<Object>> frames =
            context->batch_detector->get_all_frame_objects();
        zvr_face_list_type* lists = allocate_array<zvr_face_list_type>(frames.size());
        // Every entry empty first, so that a failure part-way frees only what was made.
        for (std::size_t i = 0; i < frames.size(); ++i) lists[i] = empty_face_list();
        *results = zvr_image_results_list_type{static_cast<int>(frames.size()), lists};
        for (std::size_t i = 0; i < frames.size(); ++i) lists[i] = make_face_list(frames[i]);
      },
      [&] {
        // Also runs when a check failed before the array existed; the record then still holds -1
        // and null.
        zvr_free_image_results_list(*results);
        *results = zvr_image_results_list_type{-1, nullptr};
      });
}

int zvr_add_source_to_face_list(zvr_face_list_type* faces, const char* source_name) {
  if (faces == nullptr) return kNullDestination;
  return export_frame([&] {
    if (source_name == nullptr) ZVR_RAISE(SDK_NULL_STRING, "zvr_add_source_to_face_list", __LINE__);
    check_face_list(*faces);
    const std::size_t length = std::strlen(source_name);
    // The copy is made before the old name is freed. A failed allocation thus leaves the list with
    // its former name, and source_name may even point at the name the list already holds.
    char* copy = allocate_array<char>(length + 1);
    std::memcpy(copy, source_name, length + 1);
    std::free(faces->source_name);
    faces->source_name = copy;
    faces->source_name_length = static_cast<int>(length);
  });
}

// Flat data and the face flat forms.

int zvr_create_flat_data(unsigned int length, zvr_flat_data_type* flat_data) {
  return export_frame([&] {
    check_destination(flat_data, "zvr_create_flat_data");
    flat_data->length = length;
    flat_data->data = nullptr;
    // A length of zero is a success with a null block, so data being null is not by itself a sign
    // of failure.
    if (length == 0) return;
    flat_data->data = allocate_array<unsigned char>(length);
  });
}

int zvr_flatten_face(zvr_context_type context, zvr_face_type face, zvr_flat_data_type* flat_data) {
  return export_frame([&] {
    check_context(context);
    check_face(face);
    check_destination(flat_data, "zvr_flatten_face");
    Data_Dictionary dictionary = face_object(face)->to_data_dictionary();
    // Recorded for the reader's information: zvr_unflatten_face accepts a form without this key or
    // with another version, and flattening again writes the current one.
    dictionary.set("sdk_version", kFlatFormVersion);
    flat_data_encode(dictionary, flat_data);
  });
}

int zvr_unflatten_face(zvr_context_type context, zvr_flat_data_type flat_data,
                       zvr_face_type* face) {
  // Translates damage found while decoding into kCorruptFace. Well-formed data of another kind,
  // such as a face list, is refused with the same code.
  return reader_frame(kCorruptFace, form_source::memory, [&] {
    check_context(context);
    check_flat_data(flat_data);
    check_destination(face, "zvr_unflatten_face");
    auto made = std::make_unique<Object>(flat_data_decode(flat_data));
    *face = face_handle(made.release());
  });
}

int zvr_flatten_face_list(zvr_context_type context, zvr_face_list_type face_list,
                          zvr_flat_data_type* flat_data) {
  if (flat_data == nullptr) return kNullDestination;
  *flat_data = zvr_flat_data_type{0, nullptr};
  return export_frame(
      [&] {
        check_context(context);
        check_face_list(face_list);
        // Holds pointers to the caller's face objects, so nothing is copied here; the handles must
        // stay alive until the dictionary is built.
        Array<const Object*> faces(face_list.length);
        for (int i = 0; i < face_list.length; ++i) faces[i] = face_object(face_list.faces[i]);
        Data_Dictionary dictionary = Object::list_to_data_dictionary(faces);
        // The text up to its zero byte, whatever the stored length says.
        if (face_list.source_name_length > 0) {
          dictionary.set("source_name", std::string(face_list.source_name));
        }
        dictionary.set("sdk_version", kFlatFormVersion);
        flat_data_encode(dictionary, flat_data);
      },
      [&] {
        zvr_free_flat_data(*flat_data);
        *flat_data = zvr_flat_data_type{0, nullptr};
      });
}

int zvr_unflatten_face_list(zvr_context_type context, zvr_flat_data_type flat_data,
                            zvr_face_list_type* face_list) {
  if (face_list == nullptr) return kNullDestination;
  *face_list = empty_face_list();
  return export_frame(
      [&] {
        check_context(context);
        check_flat_data(flat_data);
        const Data_Dictionary dictionary = flat_data_decode(flat_data);
        const Array_List<Object> records = Object::list_from_data_dictionary(dictionary);
        zvr_face_list_type list = empty_face_list();
        list.faces = allocate_array<zvr_face_type>(static_cast<std::size_t>(records.count()));
        *face_list = list;
        for (const Object& record : records) {
          // The list was handed to *face_list with length 0, and the length grows after each
          // handle is stored. If a later face fails, the clean-up sees exactly the handles made so
          // far.
          face_list->faces[face_list->length] = face_handle(new Object(record));
          ++face_list->length;
        }
        // The name is optional, and without it source_name stays null with length 0. A value of
        // another type makes get throw, and the clean-up then frees the faces already made.
        if (dictionary.has_key("source_name")) {
          std::string name;
          dictionary.get("source_name", name);
          char* copy = allocate_array<char>(name.size() + 1);
          std::memcpy(copy, name.c_str(), name.size() + 1);
          face_list->source_name = copy;
          face_list->source_name_length = static_cast<int>(name.size());
        }
      },
      [&] {
        zvr_free_face_list(*face_list);
        *face_list = empty_face_list();
      },
      // A list has no corrupt code: bytes cut short are an I/O error, as a bad start is.
      {{ERR_READ_ERROR, kIoError}});
}

// Files of flat data.

int zvr_write_flat_data(zvr_context_type context, const char* file_name,
                        zvr_flat_data_type flat_data) {
  return export_frame([&] {
    check_context(context);
    check_flat_data(flat_data);
    check_file_name(file_name, "zvr_write_flat_data");
    IO::File_Writer writer(file_name);
    // The bytes go out as they are, with no header of their own, so flat data of a gallery written
    // here is a valid gallery file.
    writer.raw_write(flat_data.data, flat_data.length);
    writer.close();
  });
}

int zvr_read_flat_data(zvr_context_type context, const char* file_name,
                       zvr_flat_data_type* flat_data) {
  // Kept apart from flat_data, which may be null or hold a foreign pointer when a check fails. The
  // clean-up frees this block alone.
  unsigned char* block = nullptr;  // what this call allocated
  return export_frame(
      [&] {
        check_context(context);
        check_destination(flat_data, "zvr_read_flat_data");
        check_file_name(file_name, "zvr_read_flat_data");
        // Opening comes before the first write to the caller's record, so a file that cannot be
        // opened leaves that record unchanged.
        IO::File_Reader reader(file_name);
        const std::uint32_t size = static_cast<std::uint32_t>(reader.file_size());
        flat_data->length = size;
        flat_data->data = nullptr;
        // An empty file still gets a block of its own.
        block = allocate_array<unsigned char>(size > 0 ? size : 1);
        flat_data->data = block;
        reader.raw_read(block, size);
      },
      [&] {
        // A block the caller would have to free after a failure is easily lost: none is left.
        if (block == nullptr) return;
        std::free(block);
        *flat_data = zvr_flat_data_type{0, nullptr};
      });
}
