// The engine's binding to the XMP toolkit: start-up and shut-down of the toolkit with the
// namespaces the engine writes, and reading and writing the metadata object of an XMPImage
// from and to a photo file.
//
// xmp_initialize runs once, before any XMPImage is made; xmp_shutdown runs once at exit,
// after every user of the toolkit has stopped.  In between any thread may read or write
// files (the toolkit serialises its own calls), but one XMPImage, whose copies share their
// metadata object, must not be used by two threads at once.
#pragma once

#include <string>

#include "icache/xmp_error.hpp"
#include "icache/xmp_image.hpp"

// The engine's own namespace; files already written carry it, so it never changes.
inline constexpr char kTdNamespace[] = "http://ns.corvantis.com/td/1.0#";
inline constexpr char kTdPrefix[] = "td";
inline constexpr char kMicrosoftPhoto10Namespace[] = "http://ns.microsoft.com/photo/1.0";
inline constexpr char kMicrosoftPhoto12Namespace[] = "http://ns.microsoft.com/photo/1.2/";
inline constexpr char kMpRegionNamespace[] = "http://ns.microsoft.com/photo/1.2/t/Region#";
inline constexpr char kMpRegionInfoNamespace[] = "http://ns.microsoft.com/photo/1.2/t/RegionInfo#";

// Initialises the toolkit (metadata core and file handlers) and registers, in this order,
// td, MicrosoftPhoto, MP, MPReg and MPRI.  Raises XMP_Error on a toolkit failure.  Calls
// after the first successful one do nothing.
void xmp_initialize();

// Shuts the toolkit down.  Precondition: no XMPImage or toolkit call is alive any more.
// Does nothing when the toolkit is not initialised.
void xmp_shutdown();

// XMPImage::read_xmp and XMPImage::write_xmp (declared in xmp_image.hpp) are defined with
// the rest of the binding in xmp.cpp.
