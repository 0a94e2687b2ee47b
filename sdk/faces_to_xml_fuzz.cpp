// zvr_private_faces_to_xml_file on arbitrary image names (the input split at NUL bytes, up to
// 16 names, no faces). The file must be well-formed XML for expat, hold one named input source
// per image, and give back every name that needed no replacement (printable ASCII) unchanged.
#include <expat.h>

#include <string_view>

#include "sdk/face_flat_forms_fuzz_support.hpp"

namespace {

// Runs one fuzz input through the XML export and back through expat, and aborts on a mismatch. The
// input becomes a list of names, the export writes them to a memory file, and on_start, which the
// parser calls at every opening tag, gathers the names it reads back in parsed. The two lists are
// then compared by position, so the order of the images in the file matters as well as their
// number.
struct parsed {
  std::vector<std::string> names;
};

void on_start(void* user, const XML_Char* element, const XML_Char** attributes) {
  if (std::string_view(element) != "input_source") return;
  const XML_Char* name = nullptr;
  bool indexed = false;
  for (int i = 0; attributes[i] != nullptr; i += 2) {
    const std::string_view key = attributes[i];
    if (key == "name") name = attributes[i + 1];
    if (key == "index") indexed = true;
  }
  // An input_source counts as an image by its index attribute; an image without a name aborts, as
  // there would be nothing to compare.
  if (indexed) {
    if (name == nullptr) std::abort();
    static_cast<parsed*>(user)->names.emplace_back(name);
  }
}

bool plain_ascii(const std::string& name) {
  for (const unsigned char c : name) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 16)) return 0;
  std::vector<std::string> names(1);
  for (std::size_t i = 0; i < size && names.size() <= 16; ++i) {
    if (data[i] == 0) {
      names.emplace_back();
    } else {
      names.back().push_back(static_cast<char>(data[i]));
    }
  }
  // The 16th NUL adds a 17th name before the loop stops, and that one is cut off here. Empty input
  // still leaves one empty name.
  if (names.size() > 16) names.resize(16);
  std::vector<const char*> name_pointers;
  for (const std::string& name : names) name_pointers.push_back(name.c_str());
  std::vector<zvr_face_list_type> no_faces(names.size(),
                                           zvr_face_list_type{0, nullptr, 0, nullptr});
  const zvr_image_results_list_type results{static_cast<int>(names.size()), no_faces.data()};

  const fuzz_support::memory_file& file = fuzz_support::memory_file::get();
  if (zvr_private_faces_to_xml_file(fuzz_support::fuzz_context(), file.name.c_str(),
                                    name_pointers.data(), results) != 0) {
    std::abort();
  }
  const std::string text = file.contents();

  parsed found;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &found);
  XML_SetStartElementHandler(parser, on_start);
  if (XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) != XML_STATUS_OK) {
    std::abort();
  }
  XML_ParserFree(parser);
  if (found.names.size() != names.size()) std::abort();
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Characters such as & and < are in the plain range too, so this also shows that a parser
    // undoes the escaping exactly.
    if (plain_ascii(names[i]) && found.names[i] != names[i]) std::abort();
  }
  return 0;
}
