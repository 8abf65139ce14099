#include "tarvimo_sync/progress_file.h"

#include <ctime>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/log.h"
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

Json fresh_state() { return Json{{"version", VERSION}, {"items", Json::object()}}; }

// Builds the document the way the ordered DOM parser does (members in file
// order, a repeated key keeps its first place and its last value), but finds
// keys through a hash index: the ordered map searches linearly, which makes
// a progress file of 100,000 items quadratic to load.
class OrderedBuilder {
 public:
  explicit OrderedBuilder(const StopToken* stop) : stop_(stop) {}
  Json take() { return std::move(root_); }

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(Json::number_integer_t value) { return put(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return put(value); }
  bool string(Json::string_t& value) { return put(std::move(value)); }
  bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }
  bool start_object(size_t) { return open(Json::object()); }
  bool start_array(size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool key(Json::string_t& name) {
    if (stop_ != nullptr && ++keys_ % KEYS_PER_STOP_CHECK == 0 && stop_->requested()) return false;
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
    return true;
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
  bool put(Json value) {
    *next_slot() = std::move(value);
    return true;
  }
  bool open(Json container) {
    // Refused before it is built: no copy, comparison or write of the state
    // recurses deeper than any outside JSON may nest.
    if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth)) return false;
    Json* slot = next_slot();
    *slot = std::move(container);
    stack_.push_back(Frame{slot, {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  const StopToken* stop_;
  size_t keys_ = 0;
  Json root_;
  Json* slot_ = nullptr;
  std::vector<Frame> stack_;
};

// The state in `text`, or nullopt when the text is damaged.
std::optional<Json> parse_state(const std::string& text, const StopToken* stop) {
  // The parser would skip a byte-order mark; the progress file is plain
  // UTF-8, so a file that starts with one counts as damaged.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  OrderedBuilder builder(stop);
  if (!Json::sax_parse(text, &builder)) {
    if (stop != nullptr) stop->throw_if_requested();
    return std::nullopt;
  }
  Json state = builder.take();
  if (!state.is_object()) return std::nullopt;
  const auto items = state.find("items");
  if (items != state.end() && !items->is_object()) return std::nullopt;
  return state;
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

}  // namespace

ClaimedProgressFile claim_progress_file(const fs::path& path) {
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

Json load_state(const fs::path& path, const StopToken* stop) {
  const std::optional<std::string> text = read_regular_file(path, stop);
  if (!text) return fresh_state();
  if (std::optional<Json> state = parse_state(*text, stop)) return *std::move(state);
  const fs::path aside = keep_aside(path);
  log(KEPT_ASIDE_HEAD + path_to_utf8(aside) + KEPT_ASIDE_TAIL);
  return fresh_state();
}

void save_state(const fs::path& path, const Json& state) {
  TemporaryFile temporary(path);
  temporary.write(dump_compact(state));
  temporary.replace_target();
}

std::string account_name(const std::string& username, const std::string& api) {
  return username + "@" + origin_of(api);
}

std::optional<std::string> adopt_account(Json& state, const std::string& account) {
  const auto current = state.find("account");
  if (current != state.end()) {
    if (current->is_string() && current->get<std::string>() == account) return std::nullopt;
    std::string previous =
        current->is_string() ? current->get<std::string>() : dump_compact(*current);
    *current = account;
    state["items"] = Json::object();
    return previous;
  }
  // The members are rebuilt to place "account" right after "items" (last
  // when there are none): the ordered object cannot insert in the middle.
  const bool has_items = state.contains("items");
  Json placed = Json::object();
  for (auto& [key, value] : state.items()) {
    placed[key] = std::move(value);
    if (key == "items") placed["account"] = account;
  }
  if (!has_items) placed["account"] = account;
  state = std::move(placed);
  return std::nullopt;
}

bool should_skip(const Json& items, const std::string& local_id, const std::string& sig,
                 bool force) {
  if (force || !items.is_object()) return false;
  const auto item = items.find(local_id);
  return item != items.end() && is_synced_item(*item, sig);
}

bool is_synced_item(const Json& item, const std::string& sig) {
  if (!item.is_object() || item.empty()) return false;
  const auto stored_sig = item.find("sig");
  if (stored_sig == item.end() || !stored_sig->is_string() || *stored_sig != sig) return false;
  const auto ok = item.find("ok");
  return ok != item.end() && ok->is_boolean() && ok->get<bool>();
}

}  // namespace tarvimo
