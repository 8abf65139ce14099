// What cpp-httplib 0.11 and 0.18 spell differently when a handler reads a
// request's headers. cpp-httplib's version is a string, so the overload is
// detected instead. Plain functions over a const request, safe from any
// handler thread.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace local_archive {

// The id-th value of the header key, or "" when it has fewer: 0.18 put a
// default between the name and the index.
template <typename Request = httplib::Request>
std::string header_value(const Request& req, const std::string& key, size_t id = 0) {
  if constexpr (requires { req.get_header_value(key, "", id); }) {
    return req.get_header_value(key, "", id);
  } else {
    return req.get_header_value(key, id);
  }
}

// The first value of the header key as a number, or 0 when it is absent or
// no number: 0.18 dropped get_header_value<uint64_t> for a named function.
template <typename Request = httplib::Request>
uint64_t header_number(const Request& req, const std::string& key) {
  if constexpr (requires { req.get_header_value_u64(key); }) {
    return req.get_header_value_u64(key);
  } else {
    return req.template get_header_value<uint64_t>(key);
  }
}

}  // namespace local_archive
