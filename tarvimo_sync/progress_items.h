// The progress file's items in memory: one state item per local id, kept in
// the order they were first added, found by id in constant time. An item in
// one of the two shapes the photo task writes is held as its few fields;
// any other value is held as its text in the one compact layout, so that a
// file of hundreds of thousands of items costs a few hundred bytes each.
// Not thread-safe: the run serialises writes under its lock.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarvimo_sync/json_style.h"

namespace tarvimo {

class ProgressItems {
 public:
  ProgressItems() = default;
  ProgressItems(ProgressItems&&) = default;
  ProgressItems& operator=(ProgressItems&&) = default;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear();

  // Replaces the item under `id` whole, or adds it last.
  void set(std::string_view id, const Json& item);
  // The same for a success item {"sig", "ok": true, "category", "name", "t"}
  // with a category of CATS, and a failure item {"sig", "ok": false, "err"}.
  void set_synced(std::string_view id, std::string_view sig, std::string_view category,
                  std::string_view name, long long t);
  void set_failed(std::string_view id, std::string_view sig, std::string_view err);
  // The same for any value, given as its compact text.
  void set_text(std::string_view id, std::string_view compact_text);

  // The skip rule's half that looks at the item: the item under `id` is a
  // non-empty object whose "sig" is the text `sig` and whose "ok" is true.
  // Then `category` (when given) gets its "category" when that is text, or
  // "纪实".
  bool is_synced(std::string_view id, std::string_view sig, std::string* category = nullptr) const;

  bool contains(std::string_view id) const { return find(id) != NONE; }
  // The item under `id` as JSON; null when there is none.
  Json item(std::string_view id) const;
  // Calls `visit(id, item)` for every item in order.
  template <typename F>
  void for_each(F&& visit) const {
    for (const Entry& entry : entries_) visit(entry.id, json_of(entry));
  }

  // Appends the items as one compact JSON object.
  void append_compact(std::string& out) const;
  Json to_json() const;
  // The items of a JSON object, in its order.
  static ProgressItems from_json(const Json& items);

 private:
  enum class Shape : unsigned char { kSynced, kFailed, kOther };
  static constexpr unsigned char NO_CATEGORY = 0xff;
  static constexpr unsigned NONE = ~0u;

  // Views into the arena; a replaced item's old bytes stay there unused.
  struct Entry {
    std::string_view id;
    std::string_view sig;     // kSynced, kFailed
    std::string_view detail;  // "name" (kSynced), "err" (kFailed), the whole text (kOther)
    long long t = 0;
    Shape shape = Shape::kOther;
    unsigned char category = NO_CATEGORY;  // index in CATS (kSynced)
  };

  std::string_view keep(std::string_view bytes);
  size_t probe(std::string_view id) const;
  unsigned find(std::string_view id) const;
  Entry& slot(std::string_view id);
  void grow_index();
  static Json json_of(const Entry& entry);
  static void append_entry(std::string& out, const Entry& entry);

  std::deque<Entry> entries_;
  // Open addressing by id: entry number + 1, 0 for a free slot.
  std::vector<unsigned> index_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t block_used_ = 0;
  size_t block_size_ = 0;
};

}  // namespace tarvimo
