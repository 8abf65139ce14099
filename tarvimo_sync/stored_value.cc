/*
 * Turns a stream of parser calls into one compact JSON text, refusing it as soon as a limit is
 * passed. Each open container has a frame on a stack, and deliver hands every finished value,
 * scalar or closed container, to the innermost frame, or makes it the result when none is open.
 * Calls must nest properly: key needs an open object and comes before each member's value, and
 * close needs an open container.
 */
#include "tarvimo_sync/stored_value.h"

namespace tarvimo {
namespace {

// Objects up to this many members find a repeated key by looking through
// them; larger ones through a hash index, so that an object of 100,000
// members is read in linear time.
constexpr size_t LINEAR_LIMIT = 16;

// As dump_compact writes a scalar; numbers without nlohmann's serializer,
// which costs more than the rest of the load for an array of numbers.
std::string scalar_text(const Json& scalar) {
  switch (scalar.type()) {
    case Json::value_t::number_integer:
      return std::to_string(scalar.get<Json::number_integer_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(scalar.get<Json::number_unsigned_t>());
    case Json::value_t::number_float:
      return format_double(scalar.get<double>());
    case Json::value_t::boolean:
      return scalar.get<bool>() ? "true" : "false";
    case Json::value_t::null:
      return "null";
    default:
      return dump_compact(scalar);
  }
}

}  // namespace

// Frees what was built so far and returns false, so that a caller can return its result directly.
bool StoredValueBuilder::fail() {
  failed_ = true;
  stack_.clear();
  text_.clear();
  return false;
}

// The total never goes down: a value later replaced under a repeated key still counts.
bool StoredValueBuilder::count(size_t bytes) {
  bytes_ += bytes;
  return bytes_ <= limits_.max_bytes || fail();
}

bool StoredValueBuilder::put(const Json& scalar) {
  if (failed_) return false;
  std::string text = scalar_text(scalar);
  if (!count(text.size() + 2)) return false;
  return deliver(std::move(text));
}

bool StoredValueBuilder::put_text(std::string_view text) {
  if (failed_) return false;
  if (text.size() > limits_.max_text_bytes) return fail();
  // Counted by its content: escapes do not make a text too large.
  if (!count(text.size() + 2)) return false;
  std::string out;
  append_compact_string(out, text);
  return deliver(std::move(out));
}

bool StoredValueBuilder::open_object() {
  if (failed_) return false;
  // The stack holds the containers already open, so with max_depth 2 a third nested one is
  // refused.
  if (stack_.size() >= static_cast<size_t>(limits_.max_depth) || !count(2)) return fail();
  stack_.push_back(Frame{true, {}, {}, {}, 0, 0});
  return true;
}

bool StoredValueBuilder::open_array() {
  if (failed_) return false;
  if (stack_.size() >= static_cast<size_t>(limits_.max_depth) || !count(2)) return fail();
  stack_.push_back(Frame{false, "[", {}, {}, 0, 0});
  return true;
}

bool StoredValueBuilder::key(std::string_view name) {
  if (failed_) return false;
  // The 4 covers the key's two quotes and the colon and space after it.
  if (name.size() > limits_.max_text_bytes || !count(name.size() + 4)) return fail();
  Frame& frame = stack_.back();
  auto& members = frame.members;
  if (frame.index.empty() && members.size() >= LINEAR_LIMIT) {
    for (size_t i = 0; i < members.size(); ++i) frame.index.emplace(members[i].first, i);
  }
  size_t position = members.size();
  if (!frame.index.empty()) {
    // try_emplace leaves an existing entry alone and gives its old position; a new key gets
    // members.size(), which makes the line below append it.
    position = frame.index.try_emplace(std::string(name), members.size()).first->second;
  } else {
    for (size_t i = 0; i < members.size(); ++i) {
      if (members[i].first == name) position = i;
    }
  }
  if (position == members.size()) members.emplace_back(std::string(name), std::string());
  frame.slot = position;
  return true;
}

bool StoredValueBuilder::close() {
  if (failed_) return false;
  // Popped before delivery, so that deliver sees the parent as the innermost frame.
  Frame frame = std::move(stack_.back());
  stack_.pop_back();
  if (!frame.object) {
    frame.text.push_back(']');
    return deliver(std::move(frame.text));
  }
  std::string text = "{";
  bool first = true;
  for (const auto& [name, value] : frame.members) {
    if (!first) text += ", ";
    first = false;
    append_compact_string(text, name);
    text += ": ";
    text += value;
  }
  text.push_back('}');
  return deliver(std::move(text));
}

bool StoredValueBuilder::deliver(std::string value) {
  if (stack_.empty()) {
    text_ = std::move(value);
    done_ = true;
    return true;
  }
  Frame& frame = stack_.back();
  if (frame.object) {
    frame.members[frame.slot].second = std::move(value);
    return true;
  }
  // Counted before appending: with max_elements 64, the 65th element fails.
  if (++frame.elements > limits_.max_elements) return fail();
  if (frame.elements > 1) frame.text += ", ";
  frame.text += value;
  return true;
}

}  // namespace tarvimo
