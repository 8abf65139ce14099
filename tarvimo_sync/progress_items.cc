/*
 * Stores sync results by id in insertion order and answers whether an id is already synced under a
 * given signature. Writers go through slot(), which finds or adds an entry using an open-addressed
 * index, while keep() copies the strings into blocks that the entries only view. Results in the
 * two usual layouts are held as separate fields, and everything else as compact JSON text that is
 * parsed again when read. Entries, index and blocks describe one another, so they are cleared
 * together and an index slot is filled only for an entry that exists.
 */
#include "tarvimo_sync/progress_items.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

#include "tarvimo_sync/classify/categories.h"

namespace tarvimo {
namespace {

constexpr size_t FIRST_BLOCK = 4096;
constexpr size_t LARGEST_BLOCK = 1 << 20;

// The position in CATS is what an entry stores instead of the name. It has to fit an unsigned char
// without reaching 0xff, which is the answer for an unknown name, so CATS must stay below 256
// entries.
unsigned char category_index(std::string_view category) {
  for (size_t i = 0; i < CATS.size(); ++i) {
    if (category == CATS[i]) return static_cast<unsigned char>(i);
  }
  return 0xff;
}

// The pointer leads into `object` and is good only as long as that object lives unchanged.
const std::string* text_member(const Json& object, const char* key) {
  const auto member = object.find(key);
  return member != object.end() && member->is_string() ? &member->get_ref<const std::string&>()
                                                       : nullptr;
}

// The skip rule on an item of any shape.
bool is_synced_json(const Json& item, std::string_view sig) {
  if (!item.is_object() || item.empty()) return false;
  const std::string* stored_sig = text_member(item, "sig");
  if (stored_sig == nullptr || *stored_sig != sig) return false;
  const auto ok = item.find("ok");
  // Only a JSON true counts; a 1 or the string "true" leaves the item unsynced.
  return ok != item.end() && ok->is_boolean() && ok->get<bool>();
}

// The members of `item` in order, when they are exactly `keys`.
bool has_keys(const Json& item, std::initializer_list<const char*> keys) {
  // Equal sizes keep the key iterator below from running past the list. Order matters too: an item
  // with "ok" before "sig" fails here, is stored as text, and so keeps its own order when written.
  if (item.size() != keys.size()) return false;
  auto key = keys.begin();
  for (const auto& member : item.items()) {
    if (member.key() != *key++) return false;
  }
  return true;
}

}  // namespace

void ProgressItems::clear() {
  entries_.clear();
  index_.clear();
  blocks_.clear();
  block_used_ = block_size_ = 0;
}

// Copies the bytes and returns a view of the copy. Blocks are never resized, so earlier views stay
// valid as more are added; the bytes of a replaced value stay in their block until clear().
std::string_view ProgressItems::keep(std::string_view bytes) {
  if (bytes.empty()) return std::string_view("", 0);  // never a null pointer for the writers
  // Successive blocks hold 4096, 8192, 16384 bytes and so on up to 1048576. After a 3 MB value
  // took its own block, the next one is back at 1048576. What was left of the previous block is
  // not used again.
  if (block_used_ + bytes.size() > block_size_) {
    // Blocks grow to a megabyte; a larger value gets a block of its own.
    block_size_ =
        std::max(bytes.size(), std::min(LARGEST_BLOCK, std::max(FIRST_BLOCK, 2 * block_size_)));
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
    block_used_ = 0;
  }
  char* place = blocks_.back().get() + block_used_;
  std::memcpy(place, bytes.data(), bytes.size());
  block_used_ += bytes.size();
  return {place, bytes.size()};
}

// The index slot of `id`: the one that holds it, or the free one where it
// would go.
size_t ProgressItems::probe(std::string_view id) const {
  // The mask works as a modulo only because the index size is a power of two (64, then doubled).
  // The index must be non-empty and have a free slot, or the search for an absent id would not
  // end.
  const size_t mask = index_.size() - 1;
  size_t i = std::hash<std::string_view>{}(id)&mask;
  while (index_[i] != 0 && entries_[index_[i] - 1].id != id) i = (i + 1) & mask;
  return i;
}

unsigned ProgressItems::find(std::string_view id) const {
  // Needed before probe(), whose mask would wrap round on an empty index.
  if (index_.empty()) return NONE;
  const unsigned number = index_[probe(id)];
  return number == 0 ? NONE : number - 1;
}

// Doubling changes the mask and with it each id's slot, so the index is refilled from the entries.
// Slots hold the entry's position plus one, leaving 0 to mean free.
void ProgressItems::grow_index() {
  index_.assign(std::max<size_t>(64, 2 * index_.size()), 0);
  for (size_t n = 0; n < entries_.size(); ++n) {
    index_[probe(entries_[n].id)] = static_cast<unsigned>(n + 1);
  }
}

// The entry under `id`, added last when there is none.
ProgressItems::Entry& ProgressItems::slot(std::string_view id) {
  // Keeps the index at most half full: with 64 slots the 32nd entry still fits, and the 33rd (66 >
  // 64) grows it to 128. This has to precede probe(), since growing moves the slots.
  if (2 * (entries_.size() + 1) > index_.size()) grow_index();
  const size_t i = probe(id);
  if (index_[i] != 0) return entries_[index_[i] - 1];
  entries_.push_back(Entry{});
  entries_.back().id = keep(id);
  index_[i] = static_cast<unsigned>(entries_.size());
  // The reference holds until another id is added, which may move the entries.
  return entries_.back();
}

void ProgressItems::set_synced(std::string_view id, std::string_view sig, std::string_view category,
                               std::string_view name, long long t) {
  const unsigned char index = category_index(category);
  // A category outside CATS has no index to store. set() makes the same category check and so
  // falls through to text instead of calling back here.
  if (index == NO_CATEGORY) {
    set(id, Json{{"sig", sig}, {"ok", true}, {"category", category}, {"name", name}, {"t", t}});
    return;
  }
  Entry& entry = slot(id);
  entry.shape = Shape::kSynced;
  entry.sig = keep(sig);
  entry.detail = keep(name);
  entry.t = t;
  entry.category = index;
}

void ProgressItems::set_failed(std::string_view id, std::string_view sig, std::string_view err) {
  Entry& entry = slot(id);
  entry.shape = Shape::kFailed;
  entry.sig = keep(sig);
  entry.detail = keep(err);
  // The entry may have held a synced result before, so the fields this shape does not use are
  // reset.
  entry.t = 0;
  entry.category = NO_CATEGORY;
}

// The text must be one complete JSON value: append_entry() writes it out verbatim and json_of()
// parses it.
void ProgressItems::set_text(std::string_view id, std::string_view compact_text) {
  Entry& entry = slot(id);
  entry.shape = Shape::kOther;
  entry.sig = {};
  entry.detail = keep(compact_text);
  entry.t = 0;
  entry.category = NO_CATEGORY;
}

void ProgressItems::set(std::string_view id, const Json& item) {
  // The key check comes first because the lookups after it need those members to exist. A "t"
  // above the long long maximum, such as 9223372036854775808, does not fit the entry's field and
  // is kept as text.
  if (item.is_object() && has_keys(item, {"sig", "ok", "category", "name", "t"}) &&
      item["sig"].is_string() && item["ok"] == Json(true) && item["category"].is_string() &&
      item["name"].is_string() && item["t"].is_number_integer() &&
      (item["t"].is_number_unsigned()
           ? item["t"].get<unsigned long long>() <=
                 static_cast<unsigned long long>(std::numeric_limits<long long>::max())
           : true) &&
      category_index(item["category"].get_ref<const std::string&>()) != NO_CATEGORY) {
    set_synced(id, item["sig"].get_ref<const std::string&>(),
               item["category"].get_ref<const std::string&>(),
               item["name"].get_ref<const std::string&>(), item["t"].get<long long>());
    return;
  }
  if (item.is_object() && has_keys(item, {"sig", "ok", "err"}) && item["sig"].is_string() &&
      item["ok"] == Json(false) && item["err"].is_string()) {
    set_failed(id, item["sig"].get_ref<const std::string&>(),
               item["err"].get_ref<const std::string&>());
    return;
  }
  set_text(id, dump_compact(item));
}

// `category` is written only when the answer is true. An entry held as text is parsed on each
// call, so it costs more than the other shapes.
bool ProgressItems::is_synced(std::string_view id, std::string_view sig,
                              std::string* category) const {
  const unsigned number = find(id);
  if (number == NONE) return false;
  const Entry& entry = entries_[number];
  switch (entry.shape) {
    case Shape::kFailed:
      return false;
    case Shape::kSynced:
      if (entry.sig != sig) return false;
      if (category != nullptr) *category = CATS[entry.category];
      return true;
    case Shape::kOther:
      break;
  }
  const Json item = json_of(entry);
  if (!is_synced_json(item, sig)) return false;
  if (category != nullptr) {
    const std::string* stored = text_member(item, "category");
    *category = stored != nullptr ? *stored : FALLBACK_CATEGORY;
  }
  return true;
}

Json ProgressItems::item(std::string_view id) const {
  const unsigned number = find(id);
  // An unknown id gives a JSON null, the same as an id whose stored item is null.
  return number == NONE ? Json() : json_of(entries_[number]);
}

Json ProgressItems::json_of(const Entry& entry) {
  switch (entry.shape) {
    case Shape::kSynced:
      return Json{{"sig", entry.sig},
                  {"ok", true},
                  {"category", CATS[entry.category]},
                  {"name", entry.detail},
                  {"t", entry.t}};
    case Shape::kFailed:
      return Json{{"sig", entry.sig}, {"ok", false}, {"err", entry.detail}};
    case Shape::kOther:
      break;
  }
  // Written by this program's own writer from a value it could hold.
  return parse_json(entry.detail);
}

// The member order must match json_of() and the order StateReader expects; a different order would
// still load, but through the slower whole-value builder.
void ProgressItems::append_entry(std::string& out, const Entry& entry) {
  append_compact_string(out, entry.id);
  out += ": ";
  switch (entry.shape) {
    case Shape::kSynced:
      out += "{\"sig\": ";
      append_compact_string(out, entry.sig);
      out += ", \"ok\": true, \"category\": ";
      append_compact_string(out, CATS[entry.category]);
      out += ", \"name\": ";
      append_compact_string(out, entry.detail);
      out += ", \"t\": ";
      out += std::to_string(entry.t);
      out += '}';
      return;
    case Shape::kFailed:
      out += "{\"sig\": ";
      append_compact_string(out, entry.sig);
      out += ", \"ok\": false, \"err\": ";
      append_compact_string(out, entry.detail);
      out += '}';
      return;
    case Shape::kOther:
      // Already JSON, so escaping it here would turn the item into a string.
      out += entry.detail;
      return;
  }
}

void ProgressItems::append_compact(std::string& out) const {
  out += '{';
  bool first = true;
  for (const Entry& entry : entries_) {
    if (!first) out += ", ";
    first = false;
    append_entry(out, entry);
  }
  out += '}';
}

Json ProgressItems::to_json() const {
  Json items = Json::object();
  // The ids are distinct: appended without the ordered object's linear search.
  auto& members = static_cast<Json::object_t::Container&>(items.get_ref<Json::object_t&>());
  members.reserve(entries_.size());
  for (const Entry& entry : entries_) members.emplace_back(std::string(entry.id), json_of(entry));
  return items;
}

ProgressItems ProgressItems::from_json(const Json& items) {
  ProgressItems result;
  for (const auto& [id, item] : items.items()) result.set(id, item);
  return result;
}

}  // namespace tarvimo
