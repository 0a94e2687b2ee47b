/*
 * Maps a detector type to its list of full model names and loads the models behind them on demand.
 * get_models() asks get_model_names() for the list, fetches each model through get_model(), and
 * adds a pose model for types 2, 3 and 4. Loaded models stay in two lists searched by full name,
 * so a repeated request returns the same object until clear_models(). The remaining functions
 * translate between model names, category texts and category numbers, and give landmark counts per
 * yaw sector.
 */
#include "production/core/detection/models/detection_model_manager.hpp"

#include <algorithm>
#include <string_view>

#include "production/core/detection/models/detection_model_meta_data.hpp"
#include "production/core/detection/models/model_category.hpp"
#include "production/core/detection/models/pose_model_meta_data.hpp"
#include "production/core/general/exception.hpp"

namespace {

// Category texts, indexed by category number.
constexpr std::string_view kCategoryTexts[model_category::kCount] = {
    "invalid",           "unspecified",      "face",
    "left_eye",          "right_eye",        "nose_base",
    "left_upper_cheek",  "left_lower_cheek", "right_upper_cheek",
    "right_lower_cheek", "nose_bridge",      "eye_nose"};

// Face and head models (types 2 and 3): yaw +90 down to -90, within a yaw roll +30, 0, -30.
constexpr std::string_view kFaceYaws[] = {"yp90-yi45", "yp45-yi45", "y0-yi60", "yn45-yi45",
                                          "yn90-yi45"};
// Differs from the face list in the middle entry, yi45 instead of yi60, so the two lists cannot be
// merged.
constexpr std::string_view kHeadYaws[] = {"yp90-yi45", "yp45-yi45", "y0-yi45", "yn45-yi45",
                                          "yn90-yi45"};
constexpr std::string_view kRolls[] = {"rp30-ri30", "r0-ri30", "rn30-ri30"};
// Indexed by yaw * 3 + roll, in the order of the two lists above: entry 7 is yaw 2 (y0) and roll 1
// (r0), version "3", giving "face-y0-yi60-p0-pi45-r0-ri30.3". Reordering either list would pair
// names with wrong versions.
constexpr std::string_view kFaceVersions[] = {"5", "7", "5", "3", "4", "3", "4", "3",
                                              "4", "4", "3", "4", "4", "6", "4"};

std::string yaw_roll_name(std::string_view family, std::string_view yaw, std::string_view roll,
                          std::string_view version) {
  std::string name(family);
  name.append("-").append(yaw).append("-p0-pi45-").append(roll).append(".").append(version);
  return name;
}

// Landmark models (type 4): per yaw sector its categories, each with rolls -7, 0, +7.
struct landmark_sector_t {
  std::string_view yaw;
  std::string_view categories[5];
  // Number of categories in use; sectors with three leave the last two entries empty, and loops
  // must stop here.
  int count;
};
// The sectors run from yn90 to yp90, the reverse of the face and head yaws. This order fixes each
// landmark model's index in the set.
constexpr landmark_sector_t kLandmarkSectors[] = {
    {"yn90", {"left_eye", "left_upper_cheek", "left_lower_cheek", "nose_bridge", "eye_nose"}, 5},
    {"yn45", {"left_eye", "right_eye", "nose_base"}, 3},
    {"y0", {"left_eye", "right_eye", "nose_base"}, 3},
    {"yp45", {"left_eye", "right_eye", "nose_base"}, 3},
    {"yp90",
     {"right_eye", "right_upper_cheek", "right_lower_cheek", "nose_bridge", "eye_nose"},
     5}};
constexpr std::string_view kLandmarkRolls[] = {"rn7", "r0", "rp7"};

Array<std::string> landmark_names() {
  // 57 is (5 + 3 + 3 + 3 + 5) categories times 3 rolls; a change to the sector table or the rolls
  // must change it too. The first name is "left_eye-yn90-yi45-p0-pi45-rn7-ri20.2d_n2".
  Array<std::string> names(57);
  int i = 0;
  for (const landmark_sector_t& sector : kLandmarkSectors) {
    for (int c = 0; c < sector.count; ++c) {
      for (std::string_view roll : kLandmarkRolls) {
        std::string name(sector.categories[c]);
        name.append("-")
            .append(sector.yaw)
            .append("-yi45-p0-pi45-")
            .append(roll)
            .append("-ri20.2d_n2");
        names[i++] = std::move(name);
      }
    }
  }
  return names;
}

// These two overloads let find_loaded serve both model types, although one stores its name as a
// character array.
std::string_view full_name_of(const Detection_Model& m) { return m.name(); }
std::string_view full_name_of(const Pose_Model& m) { return m.full_name; }

// The element of list whose stored full name is name, or null.
template <typename Model>
const Model* find_loaded(const std::list<Model>& list, const std::string& name) {
  for (const Model& m : list) {
    if (full_name_of(m) == name) return &m;
  }
  return nullptr;
}

}  // namespace

Detection_Model_Manager::Detection_Model_Manager(const std::string& models_path,
                                                 const std::string& detection_directory)
    : models_path_(models_path), detection_directory_(detection_directory) {}

Detection_Model_Manager& Detection_Model_Manager::instance(const std::string& models_path,
                                                           const std::string& detection_directory) {
  // Constructed on the first call only, so the arguments of later calls have no effect;
  // initialize_detection_models() is the way to change the path afterwards.
  static Detection_Model_Manager manager(models_path, detection_directory);
  return manager;
}

void Detection_Model_Manager::initialize_detection_models(const std::string& models_path) {
  // Applies to models loaded from now on; those already in the list are still found by name and
  // keep the data they were built from.
  models_path_ = models_path;
}

Array<std::string> Detection_Model_Manager::get_model_names(int detector_type) {
  switch (detector_type) {
    case 0:
      return Array<std::string>(0);
    case 2:
    case 3: {
      Array<std::string> names(15);
      for (int i = 0; i < 15; ++i) {
        // i / 3 picks the yaw and i % 3 the roll. For heads, i = 7 is y0 with r0, the one model at
        // version "4a"; the other fourteen use "5".
        names[i] =
            detector_type == 2
                ? yaw_roll_name("face", kFaceYaws[i / 3], kRolls[i % 3], kFaceVersions[i])
                : yaw_roll_name("head", kHeadYaws[i / 3], kRolls[i % 3], i == 7 ? "4a" : "5");
      }
      return names;
    }
    case 4:
      return landmark_names();
    default:
      ZVR_RAISE(ERR_UNIMPLEMENTED, "Detection_Model_Manager::get_model_names", 171);
  }
}

Detection_Model_Set Detection_Model_Manager::get_models(int detector_type) {
  const Array<std::string> names = get_model_names(detector_type);
  Detection_Model_Set set;
  set.models = Array<const Detection_Model*>(names.size());
  // Models keep the order of the names, so index i means the same model in names, models and
  // enabled. A failed load ends the call, but models loaded before it stay in the list for the
  // next attempt.
  for (int i = 0; i < names.size(); ++i) set.models[i] = get_model(names[i]);
  if (detector_type == 2) set.pose_model = get_pose_model("pose-y-r.4");
  // Types 3 and 4 name the same pose model, so whichever is requested second reuses the one
  // already built.
  if (detector_type == 3 || detector_type == 4) set.pose_model = get_pose_model("pose-y-r.5");
  set.enabled = Array<bool>(names.size());
  std::fill(set.enabled.begin(), set.enabled.end(), true);
  set.detector_type = detector_type;
  return set;
}

const Detection_Model* Detection_Model_Manager::get_model(const std::string& name) {
  if (const Detection_Model* loaded = find_loaded(detection_models_, name)) return loaded;
  const Detection_Model_Meta_Data* descriptor = Detection_Model_Meta_Data::from_object_name(name);
  // A std::list keeps its elements in place as it grows, so pointers returned earlier remain
  // valid. If the constructor throws, no element is added and a later call tries again.
  detection_models_.emplace_back(descriptor, models_path_, detection_directory_);
  return &detection_models_.back();
}

const Pose_Model* Detection_Model_Manager::get_pose_model(const std::string& name) {
  if (const Pose_Model* built = find_loaded(pose_models_, name)) return built;
  pose_models_.emplace_back(*Pose_Model_Meta_Data::from_object_name(name));
  return &pose_models_.back();
}

void Detection_Model_Manager::clear_models() {
  // Destroys the models themselves, so pointers from get_model() and get_pose_model(), including
  // those inside a Detection_Model_Set, must not be used afterwards.
  detection_models_.clear();
  pose_models_.clear();
}

int Detection_Model_Manager::model_name_to_category(std::string model_name) {
  // Only the text before the first dash counts: "left_eye-y0-yi45-p0-pi45-r0-ri20.2d_n2" yields
  // the index of "left_eye", and a name without a dash is invalid.
  const std::size_t dash = model_name.find('-');
  if (dash == std::string::npos) return model_category::invalid;
  const std::string_view prefix = std::string_view(model_name).substr(0, dash);
  // Heads have no category text of their own and count as faces.
  if (prefix == "head") return model_category::face;
  // "invalid" is no model name prefix.
  for (int c = model_category::unspecified; c < model_category::kCount; ++c) {
    if (prefix == kCategoryTexts[c]) return c;
  }
  return model_category::invalid;
}

int Detection_Model_Manager::string_to_model_category(const std::string& text) {
  // Takes a whole category text, not a model name. Here "invalid" is an accepted text, while
  // "head" or an unknown text raises.
  for (int c = 0; c < model_category::kCount; ++c) {
    if (text == kCategoryTexts[c]) return c;
  }
  ZVR_RAISE(ERR_UNIMPLEMENTED, "Detection_Model_Manager::string_to_model_category", 118);
}

std::string Detection_Model_Manager::model_category_to_string(int category) {
  // Out-of-range numbers become invalid before the table is indexed, so this direction does not
  // raise on them.
  if (category < 0 || category >= model_category::kCount) category = model_category::invalid;
  return std::string(kCategoryTexts[category]);
}

int Detection_Model_Manager::get_num_landmarks_for_yaw_sector(int yaw_sector) {
  // The counts must agree with kLandmarkSectors, entry by entry: 5, 3, 3, 3, 5.
  switch (yaw_sector) {
    case 0:
    case 4:
      return 5;
    case 1:
    case 2:
    case 3:
      return 3;
    default:
      ZVR_RAISE(ERR_FATAL, "Detection_Model_Manager::get_num_landmarks_for_yaw_sector", 139);
  }
}
