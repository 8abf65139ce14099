// Reads a safetensors file (8-byte header length, JSON header, raw tensor
// data) through a read-only memory map. The header is checked once at open:
// every entry's dtype, shape and byte range must agree and lie inside the
// file. Tensor pointers stay valid as long as the file object. Thread-safe
// once constructed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tarvimo_sync/platform/files.h"

namespace tarvimo::clip {

// Kind of every error about the weights file: unreadable, malformed, or a
// tensor missing or of the wrong type or shape.
inline constexpr const char* SAFETENSORS_ERROR = "SafetensorsError";

class SafetensorsFile {
 public:
  // Maps and checks `path`; throws Error of kind SafetensorsError.
  explicit SafetensorsFile(const std::filesystem::path& path);
  ~SafetensorsFile();
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;

  // The float32 tensor `name`, which must have exactly `shape`. Throws
  // SafetensorsError when it is missing, of another dtype or shape.
  const float* f32(const std::string& name, const std::vector<size_t>& shape) const;

  bool contains(const std::string& name) const { return entries_.contains(name); }

  // Gives back the memory of every tensor whose name `done_with` accepts
  // (the whole pages inside each). Their pointers must not be read again.
  // Not thread-safe: no other call may read those tensors meanwhile.
  void discard(const std::function<bool(const std::string&)>& done_with);

 private:
  struct Entry {
    std::string dtype;
    std::vector<size_t> shape;
    size_t begin = 0;  // byte range within the data section
    size_t end = 0;
  };

  void parse_header(std::string_view header, size_t data_size);

  platform::MemoryMap map_;
  const char* data_ = nullptr;
  // Holds the data section when the file places it off float alignment, so
  // that the pointers handed out can be read as floats.
  std::unique_ptr<float[]> aligned_copy_;
  std::map<std::string, Entry> entries_;
};

}  // namespace tarvimo::clip
