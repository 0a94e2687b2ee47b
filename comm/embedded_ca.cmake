# The engine's built-in CA certificate is a build setting: TD_EMBEDDED_CA_FILE names a PEM file
# whose first certificate is compiled in, its base64 lines stored out of order behind a sort
# character (embedded_certificate_pem puts them back).  Without it the build trusts no CA of its
# own: outgoing TLS connections then verify only against what their owners add.
set(TD_EMBEDDED_CA_FILE "" CACHE FILEPATH "PEM file of the engine's built-in CA certificate")

set(_td_ca_out ${CMAKE_CURRENT_BINARY_DIR}/embedded_ca.cpp)
set(_td_ca_entries "")
if(TD_EMBEDDED_CA_FILE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TD_EMBEDDED_CA_FILE})
  file(READ ${TD_EMBEDDED_CA_FILE} _td_ca_text)
  string(REGEX MATCH "-----BEGIN CERTIFICATE-----[^-]*-----END CERTIFICATE-----" _td_ca_text
         "${_td_ca_text}")
  if(NOT _td_ca_text)
    message(FATAL_ERROR "TD_EMBEDDED_CA_FILE holds no PEM certificate: ${TD_EMBEDDED_CA_FILE}")
  endif()
  string(REGEX REPLACE "-----(BEGIN|END) CERTIFICATE-----" "" _td_ca_text "${_td_ca_text}")
  string(REGEX MATCHALL "[A-Za-z0-9+/=]+" _td_ca_lines "${_td_ca_text}")
  list(LENGTH _td_ca_lines _td_ca_count)
  if(_td_ca_count GREATER 78)
    message(FATAL_ERROR "TD_EMBEDDED_CA_FILE: certificate too long (${_td_ca_count} lines)")
  endif()
  # Line i gets sort character '0' + i; odd lines are stored first, then even ones backwards.
  set(_td_ca_odd "")
  set(_td_ca_even "")
  set(_i 0)
  foreach(_line IN LISTS _td_ca_lines)
    math(EXPR _code "48 + ${_i}")
    string(ASCII ${_code} _key)
    if(_key STREQUAL "\\")
      set(_key "\\\\")
    endif()
    set(_entry "    \"${_key}${_line}\\n\",\n")
    math(EXPR _odd "${_i} % 2")
    if(_odd)
      string(APPEND _td_ca_odd "${_entry}")
    else()
      string(PREPEND _td_ca_even "${_entry}")
    endif()
    math(EXPR _i "${_i} + 1")
  endforeach()
  set(_td_ca_entries "${_td_ca_odd}${_td_ca_even}")
endif()
file(CONFIGURE OUTPUT ${_td_ca_out} CONTENT
     "// Generated from TD_EMBEDDED_CA_FILE; do not edit.\nextern const char* const td_embedded_ca_entries[];\nconst char* const td_embedded_ca_entries[] = {\n@_td_ca_entries@    nullptr};\n"
     @ONLY)
target_sources(comm PRIVATE ${_td_ca_out})
