# The submission server's base URL must be "https://" and a host name alone:
# the program always talks to port 443, puts the host into its request head
# and its TLS host-name check, and builds the URL into a C string. So no
# port, user information, path, query, fragment or trailing slash, and a
# host name of DNS labels (letters, digits, inner hyphens; 1 to 63
# characters each, at most 253 in all; not an address). That limit also
# keeps the request within its 4096-byte buffer.
#
# Included by the build, or run alone for the tests:
#   cmake -DSARVOLIN_SUBMISSION_URL=<url> -P cmake/SubmissionUrl.cmake

set(SARVOLIN_URL_SCHEME "https://")
set(SARVOLIN_URL_LABEL "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
set(SARVOLIN_URL_LONGEST_HOST 253)
set(SARVOLIN_URL_LONGEST_LABEL 63)

# Sets `result` to TRUE for an acceptable URL, otherwise to FALSE.
function(sarvolin_submission_url_is_valid url result)
  set(${result} FALSE PARENT_SCOPE)
  if(NOT url MATCHES "^https://${SARVOLIN_URL_LABEL}(\\.${SARVOLIN_URL_LABEL})*$")
    return()
  endif()
  string(LENGTH "${SARVOLIN_URL_SCHEME}" scheme_length)
  string(SUBSTRING "${url}" ${scheme_length} -1 host)
  string(LENGTH "${host}" host_length)
  if(host_length GREATER SARVOLIN_URL_LONGEST_HOST)
    return()
  endif()
  # The certificate check matches host names, not addresses: a host whose
  # last label is all digits (an IPv4 address) could never be verified.
  string(REGEX MATCH "[^.]*$" last_label "${host}")
  if(NOT last_label MATCHES "[A-Za-z]")
    return()
  endif()
  string(REPLACE "." ";" labels "${host}")
  foreach(label IN LISTS labels)
    string(LENGTH "${label}" label_length)
    if(label_length GREATER SARVOLIN_URL_LONGEST_LABEL)
      return()
    endif()
  endforeach()
  set(${result} TRUE PARENT_SCOPE)
endfunction()

function(sarvolin_check_submission_url url)
  sarvolin_submission_url_is_valid("${url}" valid)
  if(NOT valid)
    message(FATAL_ERROR
      "SARVOLIN_SUBMISSION_URL must be \"https://\" followed by a host name "
      "only (no port, user information, path, query or trailing slash; "
      "labels of letters, digits and inner hyphens, not an address); "
      "got \"${url}\"")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  sarvolin_check_submission_url("${SARVOLIN_SUBMISSION_URL}")
endif()
