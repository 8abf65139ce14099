/*
 * Checks a weights file's table of tensors and hands out float pointers straight into its data
 * section. The constructor maps the file, finds where the data starts, and has parse_header fill
 * entries_ with byte ranges relative to that start. Only afterwards may data_ move to a heap copy,
 * which leaves those relative ranges valid. f32 looks a tensor up in entries_ and adds its range
 * to data_.
 */
#include "tarvimo_sync/classify/clip/safetensors.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/json_style.h"
#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/platform/files.h"

namespace tarvimo::clip {
namespace {

[[noreturn]] void fail(const std::string& detail) {
  throw Error("模型权重文件无效：" + detail, SAFETENSORS_ERROR);
}

// An unknown dtype anywhere in the header refuses the whole file, even if that tensor would never
// be asked for.
size_t dtype_size(const std::string& dtype) {
  static const std::map<std::string, size_t> sizes = {
      {"BOOL", 1}, {"U8", 1},  {"I8", 1},  {"F8_E4M3", 1}, {"F8_E5M2", 1},
      {"I16", 2},  {"U16", 2}, {"F16", 2}, {"BF16", 2},    {"I32", 4},
      {"U32", 4},  {"F32", 4}, {"I64", 8}, {"U64", 8},     {"F64", 8}};
  const auto it = sizes.find(dtype);
  if (it == sizes.end()) fail("unknown dtype " + dtype);
  return it->second;
}

// Product of `shape` times `element`, refusing any overflow: a forged header
// must not make a small byte range pass for a large tensor.
size_t byte_count(const std::vector<size_t>& shape, size_t element) {
  size_t count = element;
  for (const size_t dim : shape) {
    // Dividing first keeps the test itself from overflowing. With a 64-bit size_t, count 4 and dim
    // 2^62 give a limit of 3, so the shape is refused, where the product would wrap to 0. A zero
    // dim skips the division and makes the count 0.
    if (dim != 0 && count > std::numeric_limits<size_t>::max() / dim) fail("shape overflows");
    count *= dim;
  }
  return count;
}

std::string shape_text(const std::vector<size_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

}  // namespace

SafetensorsFile::SafetensorsFile(const std::filesystem::path& path) {
  {
    platform::File file;
    // These platform calls return a value that tests true on failure.
    if (file.open_for_reading(path)) fail("cannot open " + path_to_utf8(path));
    platform::FileStatus info;
    if (file.status(info) || info.size < 8) fail("file too short");
    if (map_.map(file, static_cast<size_t>(info.size))) fail("cannot map " + path_to_utf8(path));
  }
  // A failure below unmaps the file with the member map_.
  const size_t map_size = map_.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(map_.data());
  uint64_t header_size = 0;
  // The length is stored little-endian, so the loop starts at the highest byte: 2C 01 followed by
  // six zeros gives 0x012C, or 300.
  for (int i = 7; i >= 0; --i) header_size = (header_size << 8) | bytes[i];
  // Subtracting 8 from the map size, known to be at least 8, cannot wrap, while adding 8 to an
  // unchecked header_size could.
  if (header_size > map_size - 8) fail("header length beyond the end of the file");
  const size_t data_offset = 8 + static_cast<size_t>(header_size);
  data_ = map_.data() + data_offset;
  const size_t data_size = map_size - data_offset;
  parse_header(std::string_view(map_.data() + 8, header_size), data_size);
  // A 13-byte header puts the data at offset 21, which is off a 4-byte boundary when the map
  // starts on one.
  if (reinterpret_cast<uintptr_t>(data_) % alignof(float) != 0) {
    // The extra element covers a size that is no multiple of 4: 10 bytes need 10 / 4 + 1 = 3
    // floats.
    aligned_copy_.reset(new float[data_size / sizeof(float) + 1]);
    std::memcpy(aligned_copy_.get(), data_, data_size);
    // The copy is all that is read from now on; the mapped pages would
    // otherwise double the weights' memory.
    platform::discard_pages(data_, data_size);
    data_ = reinterpret_cast<const char*>(aligned_copy_.get());
  }
}

SafetensorsFile::~SafetensorsFile() = default;

void SafetensorsFile::parse_header(std::string_view header, size_t data_size) {
  nlohmann::json json;
  try {
    json = parse_json_unordered(header);
  } catch (const JsonParseError& e) {
    fail(std::string("header: ") + e.what());
  }
  if (!json.is_object()) fail("header is not a JSON object");
  for (const auto& [name, item] : json.items()) {
    if (name == "__metadata__") continue;
    const auto dtype = item.find("dtype");
    const auto shape = item.find("shape");
    const auto offsets = item.find("data_offsets");
    // find on a JSON value that is not an object returns end(), so the lookups above may come
    // before this test.
    if (!item.is_object() || dtype == item.end() || !dtype->is_string() || shape == item.end() ||
        !shape->is_array() || offsets == item.end() || !offsets->is_array() ||
        offsets->size() != 2) {
      fail("malformed entry " + name);
    }
    Entry entry;
    entry.dtype = dtype->get<std::string>();
    for (const auto& dim : *shape) {
      // Negative and fractional numbers fail here, before the conversion to size_t could change
      // them.
      if (!dim.is_number_unsigned()) fail("malformed shape of " + name);
      entry.shape.push_back(dim.get<size_t>());
    }
    if (!(*offsets)[0].is_number_unsigned() || !(*offsets)[1].is_number_unsigned()) {
      fail("malformed offsets of " + name);
    }
    entry.begin = (*offsets)[0].get<size_t>();
    entry.end = (*offsets)[1].get<size_t>();
    // The order of begin and end is settled here, so the subtraction below cannot wrap.
    if (entry.begin > entry.end || entry.end > data_size)
      fail("data of " + name + " out of bounds");
    // An F32 tensor of shape [2, 3] must span exactly 4 · 2 · 3 = 24 bytes.
    if (entry.end - entry.begin != byte_count(entry.shape, dtype_size(entry.dtype))) {
      fail("size of " + name + " disagrees with its shape");
    }
    // Together with the alignment of data_ itself, this makes every pointer from f32 a valid float
    // address.
    if (entry.dtype == "F32" && entry.begin % sizeof(float) != 0) fail("misaligned " + name);
    entries_.emplace(name, std::move(entry));
  }
}

const float* SafetensorsFile::f32(const std::string& name, const std::vector<size_t>& shape) const {
  const auto it = entries_.find(name);
  if (it == entries_.end()) fail("missing tensor " + name);
  const Entry& entry = it->second;
  if (entry.dtype != "F32") fail(name + " is " + entry.dtype + ", not F32");
  // Shapes must match dimension by dimension: [1, 512] is refused for [512], though both hold 512
  // values.
  if (entry.shape != shape) {
    fail(name + " has shape " + shape_text(entry.shape) + ", expected " + shape_text(shape));
  }
  return reinterpret_cast<const float*>(data_ + entry.begin);
}

void SafetensorsFile::discard(const std::function<bool(const std::string&)>& done_with) {
  // The entries stay in the table, so contains and f32 still answer for a released tensor; the
  // caller has to remember which ones are gone.
  for (const auto& [name, entry] : entries_) {
    if (done_with(name)) platform::discard_pages(data_ + entry.begin, entry.end - entry.begin);
  }
}

}  // namespace tarvimo::clip
