#include "icache/xmp.hpp"

#include <cstring>
#include <memory>
#include <mutex>

#include "applog/logger.hpp"
#include "icache/cv_exception.hpp"

namespace {

constexpr char kOpenFailed[] = "open failed";
constexpr char kUnableToPut[] = "Unable to put meta data";

struct xmp_namespace {
  const char* uri;
  const char* prefix;
};
constexpr xmp_namespace kNamespaces[] = {
    {kTdNamespace, kTdPrefix},          {kMicrosoftPhoto10Namespace, "MicrosoftPhoto"},
    {kMicrosoftPhoto12Namespace, "MP"}, {kMpRegionNamespace, "MPReg"},
    {kMpRegionInfoNamespace, "MPRI"},
};

std::mutex g_state_mutex;
bool g_initialized = false;

struct file_freer {
  void operator()(XmpFilePtr f) const { xmp_files_free(f); }
};
using xmp_file = std::unique_ptr<std::remove_pointer_t<XmpFilePtr>, file_freer>;

struct string_freer {
  void operator()(XmpStringPtr s) const { xmp_string_free(s); }
};

xmp_file open_file(const std::string& path, int options) {
  xmp_file file(xmp_files_new());
  if (!file) throw XMP_Error::last("xmp_files_new");
  // False when the file is missing, unreadable or has no smart handler for its format.
  if (!xmp_files_open(file.get(), path.c_str(), static_cast<XmpOpenFileOptions>(options)))
    throw cvException(kOpenFailed);
  return file;
}

struct string_holder {
  std::unique_ptr<std::remove_pointer_t<XmpStringPtr>, string_freer> s{xmp_string_new()};
};

// Replaces the properties of `target` by those of `source`; copies of an XMPImage share
// their metadata object, so the object itself is kept and its contents are replaced.
void replace_contents(XmpPtr target, XmpPtr source) {
  string_holder text;
  if (!xmp_serialize(source, text.s.get(), XMP_SERIAL_OMITPACKETWRAPPER, 0))
    throw XMP_Error::last("xmp_serialize");
  const char* packet = xmp_string_cstr(text.s.get());
  if (!xmp_parse(target, packet, std::strlen(packet))) throw XMP_Error::last("xmp_parse");
}

}  // namespace

void xmp_initialize() {
  std::lock_guard<std::mutex> guard(g_state_mutex);
  if (g_initialized) return;
  // Initialises both the metadata core and the file handlers.
  if (!xmp_init()) throw XMP_Error::last("xmp_init");
  std::unique_ptr<std::remove_pointer_t<XmpStringPtr>, string_freer> registered(xmp_string_new());
  for (const xmp_namespace& ns : kNamespaces) {
    if (!xmp_register_namespace(ns.uri, ns.prefix, registered.get())) {
      const XMP_Error error = XMP_Error::last("xmp_register_namespace");
      xmp_terminate();
      throw error;
    }
  }
  g_initialized = true;
}

void xmp_shutdown() {
  std::lock_guard<std::mutex> guard(g_state_mutex);
  if (!g_initialized) return;
  xmp_terminate();
  g_initialized = false;
}

void XMPImage::read_xmp(const std::string& path) {
  xmp_file file = open_file(path, XMP_OPEN_READ | XMP_OPEN_USESMARTHANDLER);
  // The toolkit hands out an empty object for a file without a packet and calls that a
  // success; the raw packet tells the two apart, and without one the metadata stays as it was.
  string_holder packet;
  if (!xmp_files_get_xmp_xmpstring(file.get(), packet.s.get(), nullptr) ||
      *xmp_string_cstr(packet.s.get()) == '\0')
    return;
  const std::unique_ptr<std::remove_pointer_t<XmpPtr>, decltype(&xmp_free)> found(
      xmp_files_get_new_xmp(file.get()), &xmp_free);
  if (!found) throw XMP_Error::last("xmp_files_get_new_xmp");
  replace_contents(meta.get(), found.get());
  xmp_files_close(file.get(), XMP_CLOSE_NOOPTION);
}

void XMPImage::write_xmp(const std::string& path) const {
  xmp_file file = open_file(path, XMP_OPEN_FORUPDATE | XMP_OPEN_USESMARTHANDLER);
  if (!xmp_files_can_put_xmp(file.get(), meta.get())) throw cvException(kUnableToPut);
  if (!xmp_files_put_xmp(file.get(), meta.get())) throw XMP_Error::last("xmp_files_put_xmp");
  // The toolkit writes at close; the safe update writes a temporary file and renames it
  // over the original, so a crash or a full disk leaves the photo as it was.
  if (!xmp_files_close(file.get(), XMP_CLOSE_SAFEUPDATE)) throw XMP_Error::last("xmp_files_close");
}
