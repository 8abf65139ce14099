// What exiv2 0.27 and 0.28 spell differently, in one place: the owning
// pointers to an image and to its input, the error that every exiv2 failure
// is, and a counted value's integers. Plain aliases and inline functions,
// safe from any thread that may use exiv2 itself.
#pragma once

#include <exiv2/exiv2.hpp>

#include <cstdint>
#include <memory>
#include <utility>

namespace tarvimo::exiv2 {

#if EXIV2_TEST_VERSION(0, 28, 0)

using ImagePtr = Exiv2::Image::UniquePtr;
using IoPtr = Exiv2::BasicIo::UniquePtr;
using Error = Exiv2::Error;
// The type of Value::count() and of a buffer's length.
using Count = size_t;

inline int64_t integer_at(const Exiv2::Value& value, Count n) { return value.toInt64(n); }

// An image reader of type Reader over io, which it takes over.
template <typename Reader, typename... Args>
ImagePtr make_reader(IoPtr io, Args... args) {
  return std::make_unique<Reader>(std::move(io), args...);
}

#else

// std::auto_ptr in 0.27: handing one over by copy moves it.
using ImagePtr = Exiv2::Image::AutoPtr;
using IoPtr = Exiv2::BasicIo::AutoPtr;
using Error = Exiv2::AnyError;
using Count = long;

inline int64_t integer_at(const Exiv2::Value& value, Count n) { return value.toLong(n); }

template <typename Reader, typename... Args>
ImagePtr make_reader(IoPtr io, Args... args) {
  return ImagePtr(new Reader(io, args...));
}

#endif

// An input of type Io made of args, owned by the returned pointer.
template <typename Io, typename... Args>
IoPtr make_io(Args&&... args) {
  return IoPtr(new Io(std::forward<Args>(args)...));
}

}  // namespace tarvimo::exiv2
