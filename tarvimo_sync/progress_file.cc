#include "tarvimo_sync/progress_file.h"

#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/log.h"
#include "tarvimo_sync/os_error_text.h"
#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/progress_companions.h"
#include "tarvimo_sync/stop_token.h"
#include "tarvimo_sync/stored_value.h"
#include "tarvimo_sync/version.h"

namespace tarvimo {
namespace fs = std::filesystem;
namespace {

constexpr const char* FILE_IN_USE_HEAD = "另一个同步任务正在使用进度文件 ";
constexpr const char* FILE_IN_USE_TAIL = "，请等它结束后再试";
constexpr const char* NOT_A_FILE_HEAD = "进度文件 ";
constexpr const char* NOT_A_FILE_TAIL =
    " 不是普通文件（是文件夹、设备或管道），请换一个进度文件路径";
constexpr const char* KEPT_ASIDE_HEAD = "  进度文件已损坏，无法读取其中的记录；原文件已原样另存为 ";
constexpr const char* KEPT_ASIDE_TAIL = "，本次从空白进度开始";
constexpr const char* DAMAGED_ITEMS_HEAD = "  进度文件 ";
constexpr const char* DAMAGED_ITEMS_MID = " 中有 ";
constexpr const char* DAMAGED_ITEMS_TAIL =
    " 条记录异常（过大或嵌套过深），已跳过，其余记录照常读取";

// The loader looks at the stop token once per this many object keys.
constexpr size_t KEYS_PER_STOP_CHECK = 4096;

}  // namespace

ProgressState ProgressState::fresh() {
  ProgressState state;
  std::string version;
  append_compact_string(version, VERSION);
  state.top.set("version", std::move(version));
  state.top.set("items", "");
  return state;
}

namespace {

// The SAX handler that reads a progress file into a ProgressState. Items
// in the two shapes the photo task writes go straight into the items table
// member by member; anything else (other top-level members, items of other
// shapes) goes through a StoredValueBuilder into its compact text. An item
// past ITEM_LIMITS is skipped to its end and counted.
class StateReader {
 public:
  explicit StateReader(const StopToken* stop) : stop_(stop) {}

  // The state read, or nullopt when the document is no progress state.
  std::optional<ProgressState> take() {
    if (!items_are_object_) return std::nullopt;
    return std::move(state_);
  }
  size_t damaged() const { return damaged_; }

  bool null() { return scalar(nullptr); }
  bool boolean(bool value) {
    if (in_fast_item() && expects_value(Member::kOk)) {
      ok_ = value;
      return accept_value();
    }
    return scalar(value);
  }
  bool number_integer(Json::number_integer_t value) {
    if (in_fast_item() && expects_value(Member::kTime)) {
      t_ = value;
      return accept_value();
    }
    return scalar(value);
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    if (in_fast_item() && expects_value(Member::kTime) &&
        value <= static_cast<Json::number_unsigned_t>(std::numeric_limits<long long>::max())) {
      t_ = static_cast<long long>(value);
      return accept_value();
    }
    return scalar(value);
  }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return scalar(value); }
  bool binary(Json::binary_t&) { return false; }  // no JSON text holds one
  bool string(Json::string_t& value) {
    if (in_fast_item() && values_ < keys_ && keys_ <= expected_count() &&
        expected(values_) != Member::kOk && expected(values_) != Member::kTime) {
      if (value.size() > ITEM_LIMITS.max_text_bytes) return skip_item();
      texts_[values_] = std::move(value);
      return accept_value();
    }
    if (!enter_value()) return depth_ > 0;
    return feed([&](StoredValueBuilder& b) { return b.put_text(value); });
  }

  bool start_object(size_t) {
    if (depth_ == 0 || place_ == Place::kSkip) {
      ++depth_;
      return true;
    }
    if (depth_ >= kMaxJsonDepth && !in_item()) return false;
    ++depth_;
    if (place_ == Place::kTop && top_key_ == "items") {
      // A repeated "items" replaces the earlier one whole.
      state_.items.clear();
      state_.top.set("items", "");
      items_are_object_ = true;
      place_ = Place::kItems;
      return true;
    }
    if (place_ == Place::kItems) {
      if (id_.size() > ITEM_LIMITS.max_text_bytes) return skip_item();
      place_ = Place::kFastItem;
      keys_ = values_ = 0;
      return true;
    }
    if (!enter_value()) return true;
    return feed([](StoredValueBuilder& b) { return b.open_object(); });
  }
  bool start_array(size_t) {
    if (depth_ == 0) return false;  // the top level must be an object
    if (place_ == Place::kSkip) {
      ++depth_;
      return true;
    }
    if (depth_ >= kMaxJsonDepth && !in_item()) return false;
    ++depth_;
    if (!enter_value()) return true;
    return feed([](StoredValueBuilder& b) { return b.open_array(); });
  }
  bool end_object() {
    --depth_;
    if (place_ == Place::kSkip) return end_skip_at_item_end();
    if (place_ == Place::kFastItem) {
      if (keys_ == expected_count() && values_ == keys_) return commit_fast_item();
      if (!divert()) return true;
    }
    if (place_ == Place::kValue) return feed([](StoredValueBuilder& b) { return b.close(); });
    if (place_ == Place::kItems) place_ = Place::kTop;
    return true;
  }
  bool end_array() {
    --depth_;
    if (place_ == Place::kSkip) return end_skip_at_item_end();
    return feed([](StoredValueBuilder& b) { return b.close(); });
  }
  bool key(Json::string_t& name) {
    if (stop_ != nullptr && ++key_count_ % KEYS_PER_STOP_CHECK == 0 && stop_->requested()) {
      return false;
    }
    switch (place_) {
      case Place::kTop:
        top_key_ = std::move(name);
        return true;
      case Place::kItems:
        id_ = std::move(name);
        return true;
      case Place::kFastItem:
        if (keys_ == values_ && keys_ < expected_count() &&
            name == MEMBER_NAMES[static_cast<size_t>(expected(keys_))]) {
          ++keys_;
          return true;
        }
        if (!divert()) return true;
        break;
      case Place::kValue:
        break;
      case Place::kSkip:
        return true;
    }
    return feed([&](StoredValueBuilder& b) { return b.key(name); });
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Where the next event goes: the top level's members, the items' ids, a
  // fast item's members, a value being built, or a damaged item's rest.
  enum class Place { kTop, kItems, kFastItem, kValue, kSkip };
  enum class Member { kSig, kOk, kCategory, kName, kTime, kErr };
  static constexpr const char* MEMBER_NAMES[] = {"sig", "ok", "category", "name", "t", "err"};
  static constexpr Member SYNCED[] = {Member::kSig, Member::kOk, Member::kCategory, Member::kName,
                                      Member::kTime};
  static constexpr Member FAILED[] = {Member::kSig, Member::kOk, Member::kErr};
  // The depth of the "items" object; an item's value lies below it.
  static constexpr int ITEMS_DEPTH = 2;

  bool in_fast_item() const { return place_ == Place::kFastItem; }
  bool in_item() const {
    return place_ == Place::kFastItem || (place_ == Place::kValue && value_of_ == Place::kItems);
  }
  // The members of the shape the item is taking; "ok" decides which.
  Member expected(size_t n) const { return values_ < 2 || ok_ ? SYNCED[n] : FAILED[n]; }
  size_t expected_count() const { return values_ < 2 ? 5 : ok_ ? 5 : 3; }
  bool expects_value(Member member) const { return values_ < keys_ && expected(values_) == member; }
  bool accept_value() {
    ++values_;
    return true;
  }

  bool commit_fast_item() {
    place_ = Place::kItems;
    if (ok_) {
      state_.items.set_synced(id_, texts_[0], texts_[2], texts_[3], t_);
    } else {
      state_.items.set_failed(id_, texts_[0], texts_[2]);
    }
    return true;
  }

  // A scalar where no fast item takes it.
  bool scalar(const Json& value) {
    if (!enter_value()) return depth_ > 0;
    return feed([&](StoredValueBuilder& b) { return b.put(value); });
  }

  // Makes the event about to come part of a value being built. False when
  // it falls inside a damaged item, or at the top level (no object there).
  bool enter_value() {
    if (place_ == Place::kSkip) {
      end_skip_at_item_end();
      return false;
    }
    if (depth_ == 0) return false;
    if (place_ == Place::kFastItem) return divert();
    if (place_ == Place::kValue) return true;
    if (place_ == Place::kItems && id_.size() > ITEM_LIMITS.max_text_bytes) {
      skip_item();
      return false;
    }
    value_of_ = place_;
    builder_.emplace(place_ == Place::kTop ? NO_LIMITS : ITEM_LIMITS);
    place_ = Place::kValue;
    return true;
  }

  // Hands what follows to a builder of a whole value; the members of the
  // fast item read so far go first. False when the item became damaged.
  bool divert() {
    value_of_ = Place::kItems;
    builder_.emplace(ITEM_LIMITS);
    place_ = Place::kValue;
    bool ok = builder_->open_object();
    for (size_t n = 0; ok && n < keys_; ++n) {
      const Member member = expected(n);
      ok = builder_->key(MEMBER_NAMES[static_cast<size_t>(member)]);
      if (!ok || n >= values_) break;
      if (member == Member::kOk) {
        ok = builder_->put(ok_);
      } else if (member == Member::kTime) {
        ok = builder_->put(t_);
      } else {
        ok = builder_->put_text(texts_[n]);
      }
    }
    if (!ok) skip_item();
    return ok;
  }

  // Gives one event to the builder, and its value to the state once done.
  template <typename Event>
  bool feed(Event&& event) {
    if (!event(*builder_)) {
      if (value_of_ == Place::kTop) return false;
      return skip_item();
    }
    if (!builder_->done()) return true;
    std::string text = builder_->take();
    builder_.reset();
    place_ = value_of_;
    if (place_ == Place::kItems) {
      state_.items.set_text(id_, text);
      return true;
    }
    if (top_key_ == "items") {
      state_.items.clear();
      items_are_object_ = false;
    }
    state_.top.set(top_key_, std::move(text));
    return true;
  }

  // The current item is damaged: the rest of it is read past and dropped.
  bool skip_item() {
    builder_.reset();
    place_ = Place::kSkip;
    return end_skip_at_item_end();
  }
  bool end_skip_at_item_end() {
    if (depth_ > ITEMS_DEPTH) return true;
    place_ = Place::kItems;
    ++damaged_;
    return true;
  }

  const StopToken* stop_;
  ProgressState state_;
  bool items_are_object_ = true;
  int depth_ = 0;
  size_t key_count_ = 0;
  size_t damaged_ = 0;
  Place place_ = Place::kTop;
  Place value_of_ = Place::kTop;  // kTop or kItems: whom the value being built is for
  std::string top_key_;
  std::string id_;
  // The fast item so far: `keys_` member names read, `values_` values.
  size_t keys_ = 0;
  size_t values_ = 0;
  bool ok_ = false;
  long long t_ = 0;
  std::string texts_[5];  // by position in the shape
  std::optional<StoredValueBuilder> builder_;
};

// The state in `text`, or nullopt when the text is damaged; `damaged`
// counts the items left out.
std::optional<ProgressState> parse_state(const std::string& text, const StopToken* stop,
                                         size_t& damaged) {
  // The parser would skip a byte-order mark; the progress file is plain
  // UTF-8, so a file that starts with one counts as damaged.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  try {
    refuse_nul(text);
  } catch (const JsonParseError&) {
    return std::nullopt;
  }
  StateReader reader(stop);
  if (!Json::sax_parse(text, &reader)) {
    if (stop != nullptr) stop->throw_if_requested();
    return std::nullopt;
  }
  damaged = reader.damaged();
  return reader.take();
}

fs::path lock_path_of(const fs::path& path) {
  fs::path lock = path;
  lock += ".lock";
  return lock;
}

ClaimedProgressFile claim(const fs::path& path) {
  const FileKind kind = file_kind(path);
  if (kind == FileKind::kOther) {
    throw Error(NOT_A_FILE_HEAD + path_to_utf8(path) + NOT_A_FILE_TAIL, "OSError");
  }
  ClaimedProgressFile claimed{path, nullptr};
  std::error_code ec;
  if (kind == FileKind::kRegular && fs::is_symlink(path, ec)) {
    claimed.path = fs::canonical(path, ec);
    if (ec) throw_os_error(ec.value(), quoted_path(path));
  }
  // What is at the lock's name is set aside unlocked: nothing but a regular
  // file can hold a lock, so no run can be using anything else there.
  keep_aside_unless_regular(lock_path_of(claimed.path));
  claimed.lock = FileLock::try_acquire(lock_path_of(claimed.path));
  if (!claimed.lock) {
    throw Error(FILE_IN_USE_HEAD + path_to_utf8(path) + FILE_IN_USE_TAIL, "FileInUse");
  }
  tidy_companions(claimed.path);
  // Proves, before any request, that the saves of this run can be written.
  TemporaryFile probe(claimed.path);
  return claimed;
}

ProgressState load(const fs::path& path, const StopToken* stop) {
  const std::optional<std::string> text = read_regular_file(path, stop);
  if (!text) return ProgressState::fresh();
  size_t damaged = 0;
  if (std::optional<ProgressState> state = parse_state(*text, stop, damaged)) {
    if (damaged > 0) {
      log(DAMAGED_ITEMS_HEAD + path_to_utf8(path) + DAMAGED_ITEMS_MID + std::to_string(damaged) +
          DAMAGED_ITEMS_TAIL);
    }
    return *std::move(state);
  }
  const fs::path aside = keep_aside(path);
  log(KEPT_ASIDE_HEAD + path_to_utf8(aside) + KEPT_ASIDE_TAIL);
  return ProgressState::fresh();
}

}  // namespace

ClaimedProgressFile claim_progress_file(const fs::path& path) {
  return naming_the_file(PROGRESS_FILE_WRITE_ATTEMPT + path_to_utf8(path),
                         [&path] { return claim(path); });
}

ProgressState load_state(const fs::path& path, const StopToken* stop) {
  return naming_the_file(PROGRESS_FILE_READ_ATTEMPT + path_to_utf8(path),
                         [&] { return load(path, stop); });
}

void save_state(const fs::path& path, const ProgressState& state) {
  save_state_text(path, dump_state(state));
}

void save_state_text(const fs::path& path, const std::string& text) {
  naming_the_file(PROGRESS_FILE_WRITE_ATTEMPT + path_to_utf8(path), [&] {
    TemporaryFile temporary(path);
    temporary.write(text);
    temporary.replace_target();
  });
}

const std::string* TopMembers::find(std::string_view name) const {
  const auto found = index_.find(std::string(name));
  return found == index_.end() ? nullptr : &members_[found->second].second;
}

void TopMembers::set(std::string_view name, std::string text) {
  const auto [found, added] = index_.try_emplace(std::string(name), members_.size());
  if (added) {
    members_.emplace_back(std::string(name), std::move(text));
  } else {
    members_[found->second].second = std::move(text);
  }
}

void TopMembers::insert_after(std::string_view after, std::string_view name, std::string text) {
  const auto found = index_.find(std::string(after));
  if (found == index_.end()) {
    set(name, std::move(text));
    return;
  }
  const auto place = members_.begin() + static_cast<std::ptrdiff_t>(found->second + 1);
  members_.insert(place, {std::string(name), std::move(text)});
  reindex();
}

void TopMembers::reindex() {
  index_.clear();
  for (size_t i = 0; i < members_.size(); ++i) index_.emplace(members_[i].first, i);
}

void ProgressState::ensure_items() {
  if (!has_items()) top.set("items", "");
}

ProgressState ProgressState::from_json(const Json& state) {
  ProgressState result;
  for (const auto& [key, value] : state.items()) {
    if (key != "items") {
      result.top.set(key, dump_compact(value));
      continue;
    }
    result.top.set(key, "");
    result.items = ProgressItems::from_json(value);
  }
  return result;
}

Json ProgressState::to_json() const {
  Json state = Json::object();
  for (const auto& [key, text] : top.members()) {
    state[key] = key == "items" ? items.to_json() : parse_json(text);
  }
  return state;
}

std::string dump_state(const ProgressState& state) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, text] : state.top.members()) {
    if (!first) out += ", ";
    first = false;
    append_compact_string(out, key);
    out += ": ";
    if (key == "items") {
      state.items.append_compact(out);
    } else {
      out += text;
    }
  }
  out += "}";
  return out;
}

bool should_skip(const ProgressItems& items, const std::string& local_id, const std::string& sig,
                 bool force) {
  return !force && items.is_synced(local_id, sig);
}

}  // namespace tarvimo
