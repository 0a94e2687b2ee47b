// Global identifiers of persons: the names by which other libraries and users know a person,
// "td:" and the base32 text of 20 random bytes (35 characters).  They never change; a library's
// own ones are stored with local_flag set (Data::Lib::PersonsBase::insert_local_external).
//
// Thread-safety: free of shared state apart from the cryptographic library's generator.
#pragma once

#include <string>

#include "json/value.hpp"

namespace Data::Lib {

// A new global identifier.
std::string make_guid();

// The base32 text (lower case, no padding) of the bytes of a JSON binary value;
// json::bad_get for another kind.
std::string base32_text(const json::value& binary);

}  // namespace Data::Lib
