#include "tarvimo_sync/progress_file.h"

#include <ctime>
#include <limits>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/log.h"
#include "tarvimo_sync/os_error_text.h"
#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/platform/system.h"
#include "tarvimo_sync/service_address.h"
#include "tarvimo_sync/stop_token.h"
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

// The loader looks at the stop token once per this many object keys.
constexpr size_t KEYS_PER_STOP_CHECK = 4096;

ProgressState fresh_state() {
  ProgressState state;
  state.top = Json{{"version", VERSION}, {"items", nullptr}};
  return state;
}

// Builds one value the way the ordered DOM parser does (members in file
// order, a repeated key keeps its first place and its last value), but
// finds keys through a hash index once an object grows: the ordered map
// searches linearly, which makes an object of 100,000 members quadratic.
// The caller refuses nesting beyond kMaxJsonDepth before it gets here.
class ValueBuilder {
 public:
  bool done() const { return stack_.empty() && filled_; }
  Json take() { return std::move(root_); }

  void put(Json value) {
    *next_slot() = std::move(value);
    filled_ = stack_.empty();
  }
  void open(Json container) {
    Json* slot = next_slot();
    *slot = std::move(container);
    stack_.push_back(Frame{slot, {}});
  }
  void close() {
    stack_.pop_back();
    filled_ = stack_.empty();
  }
  void key(std::string name) {
    Frame& frame = stack_.back();
    auto& members =
        static_cast<Json::object_t::Container&>(frame.value->get_ref<Json::object_t&>());
    if (frame.index.empty() && members.size() >= LINEAR_LIMIT) {
      for (size_t i = 0; i < members.size(); ++i) frame.index.emplace(members[i].first, i);
    }
    size_t position = members.size();
    if (!frame.index.empty()) {
      position = frame.index.try_emplace(name, members.size()).first->second;
    } else {
      for (size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == name) position = i;
      }
    }
    if (position == members.size()) members.emplace_back(std::move(name), Json());
    slot_ = &members[position].second;
  }

 private:
  static constexpr size_t LINEAR_LIMIT = 16;

  struct Frame {
    Json* value;
    std::unordered_map<std::string, size_t> index;  // built once the object grows large
  };

  Json* next_slot() {
    if (stack_.empty()) return &root_;
    Json* top = stack_.back().value;
    if (!top->is_array()) return slot_;
    auto& elements = top->get_ref<Json::array_t&>();
    elements.emplace_back();
    return &elements.back();
  }

  Json root_;
  Json* slot_ = nullptr;
  std::vector<Frame> stack_;
  bool filled_ = false;
};

// The SAX handler that reads a progress file into a ProgressState. Items
// in the two shapes the photo task writes go straight into the items table
// member by member; anything else (other top-level members, items of other
// shapes) is built as a small value first, exactly as the DOM parser would.
class StateReader {
 public:
  explicit StateReader(const StopToken* stop) : stop_(stop) {}

  // The state read, or nullopt when the document is no progress state.
  std::optional<ProgressState> take() {
    if (!items_are_object_) return std::nullopt;
    return std::move(state_);
  }

  bool null() { return value(nullptr); }
  bool boolean(bool value) {
    if (in_fast_item() && expects_value(Member::kOk)) {
      ok_ = value;
      return accept_value();
    }
    return this->value(value);
  }
  bool number_integer(Json::number_integer_t value) {
    if (in_fast_item() && expects_value(Member::kTime)) {
      t_ = value;
      return accept_value();
    }
    return this->value(value);
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    if (in_fast_item() && expects_value(Member::kTime) &&
        value <= static_cast<Json::number_unsigned_t>(std::numeric_limits<long long>::max())) {
      t_ = static_cast<long long>(value);
      return accept_value();
    }
    return this->value(value);
  }
  bool number_float(Json::number_float_t value, const Json::string_t&) {
    return this->value(value);
  }
  bool binary(Json::binary_t& value) { return this->value(Json::binary(std::move(value))); }
  bool string(Json::string_t& value) {
    if (in_fast_item() && values_ < keys_ && keys_ <= expected_count() &&
        expected(values_) != Member::kOk && expected(values_) != Member::kTime) {
      texts_[values_] = value;
      return accept_value();
    }
    return this->value(std::move(value));
  }

  bool start_object(size_t) {
    if (depth_ >= kMaxJsonDepth) return false;
    ++depth_;
    if (depth_ == 1) return true;  // the top level
    if (depth_ == 3 && place_ == Place::kItems) {
      place_ = Place::kFastItem;
      keys_ = values_ = 0;
      return true;
    }
    if (depth_ == 2 && place_ == Place::kTop && top_key_ == "items") {
      // A repeated "items" replaces the earlier one whole.
      state_.items.clear();
      state_.top["items"] = nullptr;
      items_are_object_ = true;
      place_ = Place::kItems;
      return true;
    }
    divert();
    builder_->open(Json::object());
    return true;
  }
  bool start_array(size_t) {
    if (depth_ == 0) return false;  // the top level must be an object
    if (depth_ >= kMaxJsonDepth) return false;
    ++depth_;
    divert();
    builder_->open(Json::array());
    return true;
  }
  bool end_object() {
    --depth_;
    if (place_ == Place::kFastItem) {
      if (keys_ == expected_count() && values_ == keys_) return commit_fast_item();
      divert();
    }
    if (place_ == Place::kBuilder) {
      builder_->close();
      return deliver_if_done();
    }
    if (place_ == Place::kItems) place_ = Place::kTop;
    return true;
  }
  bool end_array() {
    --depth_;
    builder_->close();
    return deliver_if_done();
  }
  bool key(Json::string_t& name) {
    if (stop_ != nullptr && ++key_count_ % KEYS_PER_STOP_CHECK == 0 && stop_->requested()) {
      return false;
    }
    switch (place_) {
      case Place::kTop:
        top_key_ = name;
        return true;
      case Place::kItems:
        id_ = name;
        return true;
      case Place::kFastItem:
        if (keys_ == values_ && keys_ < expected_count() &&
            name == MEMBER_NAMES[static_cast<size_t>(expected(keys_))]) {
          ++keys_;
          return true;
        }
        divert();
        break;
      case Place::kBuilder:
        break;
    }
    builder_->key(std::move(name));
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Place { kTop, kItems, kFastItem, kBuilder };
  enum class Member { kSig, kOk, kCategory, kName, kTime, kErr };
  static constexpr const char* MEMBER_NAMES[] = {"sig", "ok", "category", "name", "t", "err"};
  static constexpr Member SYNCED[] = {Member::kSig, Member::kOk, Member::kCategory, Member::kName,
                                      Member::kTime};
  static constexpr Member FAILED[] = {Member::kSig, Member::kOk, Member::kErr};

  bool in_fast_item() const { return place_ == Place::kFastItem; }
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
  bool value(Json scalar) {
    if (depth_ == 0) return false;  // the top level must be an object
    divert();
    builder_->put(std::move(scalar));
    return deliver_if_done();
  }

  // Hands what follows to a builder of a whole value; an item that left its
  // shape gets the members read so far first.
  void divert() {
    if (place_ == Place::kBuilder) return;
    builder_.emplace();
    if (place_ == Place::kFastItem) {
      builder_->open(Json::object());
      for (size_t n = 0; n < keys_; ++n) {
        const Member member = expected(n);
        builder_->key(MEMBER_NAMES[static_cast<size_t>(member)]);
        if (n >= values_) break;
        if (member == Member::kOk) {
          builder_->put(ok_);
        } else if (member == Member::kTime) {
          builder_->put(t_);
        } else {
          builder_->put(texts_[n]);
        }
      }
    }
    builder_place_ = place_ == Place::kTop ? Place::kTop : Place::kItems;
    place_ = Place::kBuilder;
  }

  bool deliver_if_done() {
    if (!builder_->done()) return true;
    Json value = builder_->take();
    builder_.reset();
    place_ = builder_place_;
    if (place_ == Place::kItems) {
      state_.items.set(id_, value);
      return true;
    }
    if (top_key_ == "items") {
      state_.items.clear();
      items_are_object_ = false;
    }
    state_.top[top_key_] = std::move(value);
    return true;
  }

  const StopToken* stop_;
  ProgressState state_;
  bool items_are_object_ = true;
  int depth_ = 0;
  size_t key_count_ = 0;
  Place place_ = Place::kTop;
  Place builder_place_ = Place::kTop;
  std::string top_key_;
  std::string id_;
  // The fast item so far: `keys_` member names read, `values_` values.
  size_t keys_ = 0;
  size_t values_ = 0;
  bool ok_ = false;
  long long t_ = 0;
  std::string texts_[5];  // by position in the shape
  std::optional<ValueBuilder> builder_;
};

// The state in `text`, or nullopt when the text is damaged.
std::optional<ProgressState> parse_state(const std::string& text, const StopToken* stop) {
  // The parser would skip a byte-order mark; the progress file is plain
  // UTF-8, so a file that starts with one counts as damaged.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  StateReader reader(stop);
  if (!Json::sax_parse(text, &reader)) {
    if (stop != nullptr) stop->throw_if_requested();
    return std::nullopt;
  }
  return reader.take();
}

std::string local_time_stamp() {
  const std::time_t now = std::time(nullptr);
  const std::tm local = platform::local_time(now).value_or(std::tm{});
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

// Renames the damaged file at `path` to a free "<name>.broken-<stamp>"
// name beside it; returns that name.
fs::path keep_aside(const fs::path& path) {
  const std::string stamp = local_time_stamp();
  for (int n = 1;; ++n) {
    fs::path aside = path;
    aside += ".broken-" + stamp + (n == 1 ? "" : "-" + std::to_string(n));
    if (rename_if_free(path, aside)) return aside;
  }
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
  claimed.lock = FileLock::try_acquire(lock_path_of(claimed.path));
  if (!claimed.lock) {
    throw Error(FILE_IN_USE_HEAD + path_to_utf8(path) + FILE_IN_USE_TAIL, "FileInUse");
  }
  // Proves, before any request, that the saves of this run can be written.
  TemporaryFile probe(claimed.path);
  return claimed;
}

ProgressState load(const fs::path& path, const StopToken* stop) {
  const std::optional<std::string> text = read_regular_file(path, stop);
  if (!text) return fresh_state();
  if (std::optional<ProgressState> state = parse_state(*text, stop)) return *std::move(state);
  const fs::path aside = keep_aside(path);
  log(KEPT_ASIDE_HEAD + path_to_utf8(aside) + KEPT_ASIDE_TAIL);
  return fresh_state();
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

void ProgressState::ensure_items() {
  if (!has_items()) top["items"] = nullptr;
}

ProgressState ProgressState::from_json(const Json& state) {
  ProgressState result;
  for (const auto& [key, value] : state.items()) {
    if (key != "items") {
      result.top[key] = value;
      continue;
    }
    result.top[key] = nullptr;
    result.items = ProgressItems::from_json(value);
  }
  return result;
}

Json ProgressState::to_json() const {
  Json state = top;
  if (has_items()) state["items"] = items.to_json();
  return state;
}

std::string dump_state(const ProgressState& state) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : state.top.items()) {
    if (!first) out += ", ";
    first = false;
    append_compact_string(out, key);
    out += ": ";
    if (key == "items") {
      state.items.append_compact(out);
    } else {
      out += dump_compact(value);
    }
  }
  out += "}";
  return out;
}

std::string account_name(const std::string& username, const std::string& api) {
  return username + "@" + origin_of(api);
}

AccountAdoption adopt_account(ProgressState& state, const std::string& account) {
  Json& top = state.top;
  const auto current = top.find("account");
  if (current != top.end()) {
    if (current->is_string() && current->get<std::string>() == account) return {};
    std::string previous =
        current->is_string() ? current->get<std::string>() : dump_compact(*current);
    *current = account;
    state.ensure_items();
    state.items.clear();
    return {true, std::move(previous)};
  }
  // The members are rebuilt to place "account" right after "items" (last
  // when there are none): the ordered object cannot insert in the middle.
  const bool has_items = state.has_items();
  Json placed = Json::object();
  for (auto& [key, value] : top.items()) {
    placed[key] = std::move(value);
    if (key == "items") placed["account"] = account;
  }
  if (!has_items) placed["account"] = account;
  top = std::move(placed);
  return {true, std::nullopt};
}

bool should_skip(const ProgressItems& items, const std::string& local_id, const std::string& sig,
                 bool force) {
  return !force && items.is_synced(local_id, sig);
}

}  // namespace tarvimo
