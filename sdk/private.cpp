// The private exports: the latest tracked frame of batch detection, a face's template count,
// a gallery group's level-1 clustering aggressiveness, face attributes without the pose shift,
// streams of raw bytes and gallery groups, and XML face files.
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "production/core/clustering/gallery_group/gallery_group.hpp"
#include "production/core/detection/threaded/offline_face_detector.hpp"
#include "production/core/general/io/io.hpp"
#include "production/core/general/io/rich_meta_data_writer.hpp"
#include "sdk/context.hpp"
#include "sdk/export_frame.hpp"
#include "sdk/export_support.hpp"
#include "sdk/handles.hpp"
#include "sdk/shared_internals.hpp"

using namespace shared_internals;

// Implements the private exports as frames around the library's objects: a body run by
// export_frame or reader_frame checks its handles and arguments, casts the handle and works on the
// object behind it, and the frame's result is the code returned. The stream exports share reader
// and writer handles on which raw bytes and gallery groups can be mixed, so a stream must be read
// back in the order it was written. Both XML exports go through write_xml_face_file, which checks
// all input, escapes the texts with xml_escaped and gives the writer one frame per image.
int zvr_get_latest_frame_results(zvr_context_type context, zvr_face_list_type* faces,
                                 int* frame_number) {
  // Without both destinations there is nowhere to store the failed values, so the call returns
  // before it writes through either pointer.
  if (faces == nullptr || frame_number == nullptr) return kNullDestination;
  *frame_number = -1;
  *faces = failed_face_list();
  return export_frame(
      [&] {
        check_context(context, true, false, true);
        if (!context->batch_detector) {
          ZVR_RAISE(SDK_REQUIRES_BATCH_MODE_DETECTION, "zvr_get_latest_frame_results", __LINE__);
        }
        // The number stays in a local until the face copies are made, so the caller never gets a
        // frame number without its faces. If copying throws, the outputs go back to -1 and the
        // failed list.
        int number = -1;
        const std::vector<Object> latest =
            context->batch_detector->get_latest_frame_results(number);
        *faces = make_face_list(latest);
        *frame_number = number;
      },
      [&] {
        *frame_number = -1;
        *faces = failed_face_list();
      });
}

// The count comes from the face record itself; the context is checked but takes no other part.
int zvr_private_get_num_templates(zvr_context_type context, zvr_face_type face,
                                  int* num_templates) {
  return export_frame([&] {
    check_context(context);
    check_face(face);
    check_destination(num_templates, "zvr_private_get_num_templates");
    *num_templates = face_object(face)->templates.count();
  });
}

int zvr_set_level_1_clustering_aggressiveness(zvr_context_type context,
                                              zvr_gallery_group_type* group, int aggressiveness) {
  constexpr const char* kName = "zvr_set_level_1_clustering_aggressiveness";
  return export_frame([&] {
    check_context(context, false, false, false, false, true);
    check_destination(group, kName);
    check_gallery_group(*group);
    // Both ends are accepted: 0 and 10 pass, -1 and 11 raise, and the group keeps its former value
    // when they do.
    if (aggressiveness < 0 || aggressiveness > 10) {
      ZVR_RAISE(SDK_INVALID_CLUSTERING_AGGRESSIVENESS, kName, __LINE__);
    }
    reinterpret_cast<Gallery_Group*>(*group)->set_level_1_clustering_aggressiveness(aggressiveness);
  });
}

// Works in three steps: check the arguments, let zvr_get_face_attributes fill the whole record,
// then overwrite x and y with those of the detection that geometry_detection picks. The other
// fields stay as the accessor computed them.
int zvr_get_unshifted_face_attributes(zvr_face_type face, zvr_face_attributes_type* attributes) {
  int code = export_frame([&] {
    check_destination(attributes, "zvr_get_unshifted_face_attributes");
    check_face(face);
  });
  // The accessor's own code is handed back unchanged, its record as it left it.
  if (code == 0) code = zvr_get_face_attributes(face, attributes);
  if (code != 0) return code;
  // This second frame is needed because the accessor runs outside the first one. The record is
  // checked again after x and y are replaced, since the accessor's values no longer vouch for
  // them.
  return export_frame([&] {
    const Detected_Object& d = geometry_detection(*face_object(face));
    attributes->x = d.x;
    attributes->y = d.y;
    check_face_attributes(*attributes);
  });
}

// Streams.

namespace {

IO::File_Reader& reader_object(zvr_file_reader_type reader, const char* function) {
  // A null stream handle is a missing destination, as the stream exports have always said.
  check_destination(reader, function);
  return *reinterpret_cast<IO::File_Reader*>(reader);
}

IO::File_Writer& writer_object(zvr_file_writer_type writer, const char* function) {
  check_destination(writer, function);
  return *reinterpret_cast<IO::File_Writer*>(writer);
}

// Must run before the length is cast to std::uint32_t: -1 would otherwise turn into a request for
// 4294967295 bytes. A length of 0 passes.
void check_length(int length, const char* function) {
  if (length < 0) ZVR_RAISE(SDK_INVALID_LENGTH, function, __LINE__);
}

}  // namespace

// The handle is stored only once the reader has been constructed, so a failed open leaves *reader
// as the caller had it. The caller owns the reader and ends it with zvr_close_file_reader.
int zvr_open_file_reader(const char* file_name, zvr_file_reader_type* reader) {
  return export_frame([&] {
    check_destination(reader, "zvr_open_file_reader");
    check_file_name(file_name, "zvr_open_file_reader");
    *reader = reinterpret_cast<zvr_file_reader_type>(new IO::File_Reader(file_name));
  });
}

// Ownership is as for readers: the caller ends the handle with zvr_close_file_writer, and a failed
// open leaves *writer untouched.
int zvr_open_file_writer(const char* file_name, zvr_file_writer_type* writer) {
  return export_frame([&] {
    check_destination(writer, "zvr_open_file_writer");
    check_file_name(file_name, "zvr_open_file_writer");
    *writer = reinterpret_cast<zvr_file_writer_type>(new IO::File_Writer(file_name));
  });
}

int zvr_raw_read(zvr_file_reader_type reader, void* buffer, int length) {
  return export_frame([&] {
    IO::File_Reader& r = reader_object(reader, "zvr_raw_read");
    check_destination(buffer, "zvr_raw_read");
    check_length(length, "zvr_raw_read");
    r.raw_read(buffer, static_cast<std::uint32_t>(length));
  });
}

int zvr_raw_write(zvr_file_writer_type writer, const void* buffer, int length) {
  return export_frame([&] {
    IO::File_Writer& w = writer_object(writer, "zvr_raw_write");
    check_destination(buffer, "zvr_raw_write");
    check_length(length, "zvr_raw_write");
    w.raw_write(buffer, static_cast<std::uint32_t>(length));
    // Closing cannot report a failure: the bytes reach the system before the call returns.
    w.flush();
  });
}

int zvr_read_gallery_group_from_reader(zvr_context_type context, zvr_file_reader_type reader,
                                       zvr_gallery_group_type* group) {
  constexpr const char* kName = "zvr_read_gallery_group_from_reader";
  constexpr int kCorruptGroup = 89;
  return reader_frame(kCorruptGroup, form_source::file, [&] {
    check_context(context, false, false, false, false, true);
    IO::File_Reader& r = reader_object(reader, kName);
    check_destination(group, kName);
    Data_Dictionary dictionary;
    // Reads one dictionary from where the stream stands, so a group may follow raw bytes or
    // another group. The output is set after the group has been built from it; a failure before
    // that leaves *group unchanged, and there is nothing to free.
    dictionary.read_dictionary(r);
    *group = reinterpret_cast<zvr_gallery_group_type>(
        new Gallery_Group(dictionary, *context->recognizer));
  });
}

int zvr_write_gallery_group_to_writer(zvr_context_type context, zvr_file_writer_type writer,
                                      zvr_gallery_group_type group) {
  constexpr const char* kName = "zvr_write_gallery_group_to_writer";
  return export_frame([&] {
    check_context(context, false, false, false, false, true);
    IO::File_Writer& w = writer_object(writer, kName);
    check_gallery_group(group);
    Data_Dictionary dictionary = reinterpret_cast<Gallery_Group*>(group)->to_data_dictionary();
    // The version has to be in the dictionary before it is written, since it travels as one of its
    // entries.
    dictionary.set("sdk_version", kFlatFormVersion);
    dictionary.write_dictionary(w);
    w.flush();
  });
}

// XML face files.

namespace shared_internals {

// Walks the bytes once and returns text that can stand in an XML attribute or element. ASCII is
// handled byte by byte, longer sequences are checked as a whole before they are copied. For
// example, a&b becomes a&amp;b. The input need not be valid UTF-8, and an empty text gives an
// empty result.
std::string xml_escaped(const std::string& text) {
  static const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&apos;";
          break;
        // Tab, line feed and carriage return are written as character references because a parser
        // turns the raw characters into spaces when it normalises an attribute value.
        case '\t':
          out += "&#9;";
          break;
        case '\n':
          out += "&#10;";
          break;
        case '\r':
          out += "&#13;";
          break;
        default:
          // Other controls are not characters an XML document may hold.
          if (c < 0x20 || c == 0x7F) {
            out += kReplacement;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A well-formed UTF-8 sequence of 2 to 4 bytes (no overlong forms, no surrogates, at most
    // U+10FFFF) is kept, but for U+FFFE and U+FFFF, which XML does not allow; any other byte
    // becomes U+FFFD.
    int length = 0;
    // These bounds apply to the second byte alone, where the special cases can be told apart. E0
    // 80 is overlong and fails against A0, ED A0 would start a surrogate and fails against 9F, and
    // F4 90 would go past U+10FFFF and fails against 8F. Lead bytes C0, C1 and F5 upwards, and
    // stray continuation bytes, leave length at 0.
    unsigned lower = 0x80, upper = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) lower = 0xA0;
      if (c == 0xED) upper = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) lower = 0x90;
      if (c == 0xF4) upper = 0x8F;
    }
    // The length test comes first so that the loop never reads past the end. With E2 82 as the
    // last two bytes, length is 3 but only 2 remain, so the sequence is invalid and each of the
    // two bytes becomes its own U+FFFD.
    bool valid = length > 0 && i + static_cast<std::size_t>(length) <= n;
    for (int k = 1; valid && k < length; ++k) {
      const unsigned char b = p[i + static_cast<std::size_t>(k)];
      valid = k == 1 ? (b >= lower && b <= upper) : (b >= 0x80 && b <= 0xBF);
    }
    // A valid sequence that starts with EF has three bytes, so p[i + 2] is within the text. EF BF
    // BE is U+FFFE and EF BF BF is U+FFFF.
    const bool not_a_character =
        valid && c == 0xEF && p[i + 1] == 0xBF && (p[i + 2] == 0xBE || p[i + 2] == 0xBF);
    // The sequence is well formed, so all three bytes are consumed and give a single replacement.
    if (not_a_character) {
      out += kReplacement;
      i += 3;
    } else if (valid) {
      out.append(text, i, static_cast<std::size_t>(length));
      i += static_cast<std::size_t>(length);
    } else {
      out += kReplacement;
      // Advances by one byte, not by the expected length, so that good text after a broken lead
      // byte survives: E2 41 gives U+FFFD and then A.
      ++i;
    }
  }
  return out;
}

}  // namespace shared_internals

namespace {

// Texts are escaped on this side, before the writer gets them; the image names are treated the
// same way in write_xml_face_file.
Rich_Meta_Data_Detection xml_detection(const Detected_Object& d) {
  Rich_Meta_Data_Detection out = Rich_Meta_Data_Detection::of(d);
  out.model_name = xml_escaped(d.model_name);
  return out;
}

// A face's own detection with its landmarks as the nested objects.
Rich_Meta_Data_Face xml_face(const Object& face) {
  Rich_Meta_Data_Face out;
  out.detection = xml_detection(face.detection);
  for (const Detected_Object& landmark : face.landmarks) {
    out.detection_by_yaw.push_back(xml_detection(landmark));
  }
  return out;
}

// Checks everything before the file is touched; face_indices null for the form with every face.
int write_xml_face_file(zvr_context_type context, const char* file_name, const char** image_names,
                        zvr_image_results_list_type results, const int* face_indices,
                        bool by_index) {
  constexpr const char* kName = "zvr_private_faces_to_xml_file";
  return export_frame([&] {
    check_context(context);
    check_image_results_list(results);
    check_file_name(file_name, kName);
    // A null array is accepted for an empty result list, as nothing is read from it then; the file
    // is still created.
    if (image_names == nullptr && results.length > 0) ZVR_RAISE(SDK_NULL_STRING, kName, __LINE__);
    for (int i = 0; i < results.length; ++i) {
      if (image_names[i] == nullptr) ZVR_RAISE(SDK_NULL_STRING, kName, __LINE__);
    }
    if (by_index) {
      if (face_indices == nullptr && results.length > 0) {
        ZVR_RAISE(SDK_INVALID_ID_LIST, kName, __LINE__);
      }
      for (int i = 0; i < results.length; ++i) {
        // Only the upper end is checked: with 2 faces, 0 and 1 pass and 2 raises. A negative index
        // is allowed and means that no face is written for that image.
        if (face_indices[i] >= results.results[i].length) {
          ZVR_RAISE(SDK_INVALID_ID_LIST, kName, __LINE__);
        }
      }
    }
    // Opening truncates an existing file, so this has to stay after the checks; a rejected call
    // then leaves the old contents alone.
    std::ofstream file(file_name, std::ios::out | std::ios::trunc);
    if (!file.is_open()) {
      ZVR_RAISE_MSG(ERR_FILE_NOT_FOUND, kName, __LINE__, "could not open file for writing");
    }
    {
      // The footer is written on every way out, after whatever was written before.
      Rich_Meta_Data_Writer writer(file);
      for (int i = 0; i < results.length; ++i) {
        const zvr_face_list_type& list = results.results[i];
        std::vector<Rich_Meta_Data_Face> faces;
        if (!by_index) {
          for (int k = 0; k < list.length; ++k)
            faces.push_back(xml_face(*face_object(list.faces[k])));
        } else if (face_indices[i] >= 0) {
          faces.push_back(xml_face(*face_object(list.faces[face_indices[i]])));
        }
        // Written for images without faces as well, so that the frames in the file match the image
        // list one to one and in order.
        writer.write_frame(faces, xml_escaped(image_names[i]));
      }
    }
    // The writer must have gone out of scope by now, because its footer still needs the open
    // stream. Closing flushes what is buffered, so the test that follows also catches a write
    // error that shows up only at the end, such as a full disk.
    file.close();
    if (file.fail()) ZVR_RAISE_MSG(ERR_WRITE_ERROR, kName, __LINE__, "error writing to file.");
  });
}

}  // namespace

int zvr_private_faces_to_xml_file(zvr_context_type context, const char* file_name,
                                  const char** image_names, zvr_image_results_list_type results) {
  return write_xml_face_file(context, file_name, image_names, results, nullptr, false);
}

int zvr_private_faces_to_xml_file_by_index(zvr_context_type context, const char* file_name,
                                           const char** image_names,
                                           zvr_image_results_list_type results,
                                           const int* face_indices) {
  return write_xml_face_file(context, file_name, image_names, results, face_indices, true);
}
