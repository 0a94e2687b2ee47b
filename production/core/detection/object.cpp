/*
 * Converts face records to and from dictionaries, looks up and replaces their templates, and makes
 * their thumbnails. Reader and writer share the key constants below, so a changed key stops older
 * dictionaries from being read. The reading constructor fetches entries in a fixed order, and that
 * order decides which error a caller sees when several entries are bad. Template changes check the
 * id before touching a member, and a thumbnail is stored only after compression has succeeded, so
 * a raised error leaves the record as it was.
 */
#include "production/core/detection/object.hpp"

#include "production/core/detection/models/model_category.hpp"
#include "production/core/general/exception.hpp"
#include "production/core/recognition/models/recognition_types.hpp"
#include "production/core/recognition/models/template_dictionary.hpp"
#include "production/core/types/image_raw_io.hpp"

namespace {

const std::string kDetection = "detection";
const std::string kTrackedObject = "tracked_object";
const std::string kDetectionByYaw = "detection_by_yaw";
const std::string kLandmarks = "landmarks";
const std::string kUsedLandmarkPose = "used_landmark_pose_determination";
const std::string kThumbnail = "thumbnail";
const std::string kTemplateType = "template_type";
const std::string kTemplates = "templates";
const std::string kString = "string";
const std::string kId = "id";
const std::string kObjects = "objects";

// The name and number passed in appear in the exception's text, and the tests search for 106 and
// 114, so changing either literal breaks them.
void refuse_template_change_of_gallery_copy(int id, const char* function, int line) {
  if (id != -1) ZVR_RAISE(ERR_CANNOT_MODIFY_TEMPLATES, function, line);
}

// Releases a raw image's pixels however the scope is left.
struct Raw_Image_Guard {
  // The guard owns these pixels. A copy of it would free them a second time.
  zvr_raw_image_type image;
  ~Raw_Image_Guard() { zvr_raw_image_free(image); }
};

}  // namespace

Object::Object(const Data_Dictionary& dictionary) {
  Data_Dictionary nested;
  dictionary.get(kDetection, nested);
  detection = Detected_Object(nested);
  Data_Dictionary tracked;
  dictionary.get(kTrackedObject, tracked);
  tracked_object = Tracked_Object(tracked);

  Array<Data_Dictionary> elements;
  dictionary.get(kLandmarks, elements);
  for (const Data_Dictionary& element : elements) landmarks.append(Detected_Object(element));

  int used = 0;
  dictionary.get(kUsedLandmarkPose, used);
  // Any non-zero number reads as true, so a stored 2 is written back as 1.
  used_landmark_pose_determination = used != 0;

  dictionary.get(kDetectionByYaw, elements);
  // Both bounds matter: three elements fill sectors 0 to 2 and leave the last two at their
  // defaults, while seven fill just the five that exist.
  for (int i = 0; i < elements.size() && i < kYawSectors; ++i) {
    detection_by_yaw[i] = Detected_Object(elements[i]);
  }

  Array<unsigned char> bytes;
  dictionary.get(kThumbnail, bytes);
  thumbnail.set_bytes(bytes);

  dictionary.get(kTemplates, elements);
  for (const Data_Dictionary& element : elements) {
    templates.append(recognition::template_from_data_dictionary(element));
  }
  dictionary.get(kString, string);
  dictionary.get(kId, id);
  // Converted last, so an unknown type text is reported only when the other entries were readable.
  std::string type;
  dictionary.get(kTemplateType, type);
  template_type = recognition::from_string(type);
}

Data_Dictionary Object::to_data_dictionary() const {
  Data_Dictionary dictionary;
  dictionary.set(kDetection, detection.to_data_dictionary());
  dictionary.set(kTrackedObject, tracked_object.to_data_dictionary());
  Array<Data_Dictionary> by_yaw(kYawSectors);
  for (int i = 0; i < kYawSectors; ++i) by_yaw[i] = detection_by_yaw[i].to_data_dictionary();
  dictionary.set(kDetectionByYaw, by_yaw);
  Array<Data_Dictionary> landmark_forms(landmarks.count());
  for (int i = 0; i < landmarks.count(); ++i) landmark_forms[i] = landmarks[i].to_data_dictionary();
  dictionary.set(kLandmarks, landmark_forms);
  dictionary.set(kUsedLandmarkPose, used_landmark_pose_determination ? 1 : 0);
  // The entry is written even without a thumbnail, as an array of length 0, because the reader
  // raises on a missing key.
  dictionary.set(kThumbnail,
                 thumbnail.bytes().size() > 0 ? thumbnail.bytes() : Array<unsigned char>(0));
  // Raises for a type number that has no text, so such a face cannot be written.
  dictionary.set(kTemplateType, recognition::to_string(template_type));
  Array<Data_Dictionary> template_forms(templates.count());
  for (int i = 0; i < templates.count(); ++i) {
    template_forms[i] = recognition::template_to_data_dictionary(templates[i]);
  }
  dictionary.set(kTemplates, template_forms);
  dictionary.set(kString, string);
  dictionary.set(kId, id);
  return dictionary;
}

Data_Dictionary Object::list_to_data_dictionary(const Array<const Object*>& objects) {
  Array<Data_Dictionary> forms(objects.size());
  // Each pointer is dereferenced, so the array must not hold null.
  for (int i = 0; i < objects.size(); ++i) forms[i] = objects[i]->to_data_dictionary();
  Data_Dictionary dictionary;
  dictionary.set(kObjects, forms);
  return dictionary;
}

Array_List<Object> Object::list_from_data_dictionary(const Data_Dictionary& dictionary) {
  Array<Data_Dictionary> forms;
  dictionary.get(kObjects, forms);
  // The size only reserves room; the count comes from the appends.
  Array_List<Object> list(forms.size());
  for (const Data_Dictionary& form : forms) list.append(Object(form));
  return list;
}

Recognition_Template Object::get_template(const std::string& model, bool is_reflected,
                                          int argument) const {
  // List order decides between templates with equal keys. The returned copy still shares its
  // precode array with the element in the list.
  for (const Recognition_Template& t : templates) {
    if (t.model == model && t.is_reflected == is_reflected && t.argument == argument) return t;
  }
  return Recognition_Template();
}

void Object::extract_thumbnail(const boost::shared_ptr<Image>& image) {
  // Returns before image is used, so a repeated call costs nothing.
  if (has_thumbnail()) return;
  // The same value selects the channels and labels the chip, which keeps the two in agreement.
  const int color_space = image->native_color_space();
  Array_List<Byte_Matrix> chip = detection.scaled_and_rotated_image(
      image->get_byte_channels(color_space), kThumbnailPadding, true, -1, kThumbnailHeight);
  // From here the raw pixels are freed even if compress raises.
  Raw_Image_Guard raw{image_raw_io::write_to_raw_image(make_byte_image(chip, color_space))};
  Compressed_Image compressed;
  compressed.compress(raw.image, kThumbnailQuality);
  thumbnail = compressed;
}

// Assigns a fresh image rather than clearing the bytes, which other copies may still be using.
void Object::remove_thumbnail() { thumbnail = Compressed_Image(); }

void Object::set_templates(Array_List<Recognition_Template> list, int type) {
  // Must come before the assignments, so that a refused call changes neither the list nor the
  // type.
  refuse_template_change_of_gallery_copy(id, "Object::set_templates", 106);
  templates = std::move(list);
  template_type = type;
}

void Object::clear_templates() {
  refuse_template_change_of_gallery_copy(id, "Object::clear_templates", 114);
  templates = Array_List<Recognition_Template>();
  template_type = 0;
}

bool Object::has_eyes_and_nose_landmarks() const {
  return model_category::has_eyes_and_nose(landmarks);
}
