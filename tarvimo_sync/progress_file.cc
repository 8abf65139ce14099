#include "tarvimo_sync/progress_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/version.h"

namespace tarvimo {
namespace fs = std::filesystem;
namespace {

Json fresh_state() { return Json{{"version", VERSION}, {"items", Json::object()}}; }

// Builds the document the way the ordered DOM parser does (members in file
// order, a repeated key keeps its first place and its last value), but finds
// keys through a hash index: the ordered map searches linearly, which makes
// a progress file of 100,000 items quadratic to load.
class OrderedBuilder {
 public:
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
    // A file nested deeper than any progress file is broken, and no later
    // copy or save of it may recurse that deep.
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

  Json root_;
  Json* slot_ = nullptr;
  std::vector<Frame> stack_;
};

std::optional<Json> parse_state(const std::string& text) {
  // The parser would skip a byte-order mark; the progress file is plain
  // UTF-8, so a file that starts with one counts as broken.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  OrderedBuilder builder;
  if (!Json::sax_parse(text, &builder)) return std::nullopt;
  return builder.take();
}

std::string quoted(const fs::path& path) { return "'" + path_to_utf8(path) + "'"; }

[[noreturn]] void fail(int error, const std::string& what) {
  throw Error("[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": " + what,
              "OSError");
}

void write_all(int fd, const std::string& bytes, const fs::path& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) fail(errno, quoted(path));
    done += static_cast<size_t>(wrote);
  }
}

void write_durably(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail(errno, quoted(path));
  try {
    write_all(fd, bytes, path);
    // Flushed before the rename, so that a crash never leaves the progress
    // file renamed over with content still in the cache.
    if (::fsync(fd) != 0) fail(errno, quoted(path));
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) fail(errno, quoted(path));
}

void sync_folder(const fs::path& folder) {
  // Makes the rename itself durable. Some file systems refuse fsync on a
  // folder; the file is then as safe as the platform allows, so a failure
  // here is not the save's failure.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Json load_state(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fresh_state();
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fresh_state();
  std::optional<Json> state = parse_state(std::move(text).str());
  if (!state || !state->is_object()) return fresh_state();
  const auto items = state->find("items");
  if (items != state->end() && !items->is_object()) return fresh_state();
  return *std::move(state);
}

void save_state(const fs::path& path, const Json& state) {
  fs::path temporary = path;
  temporary += ".tmp";
  write_durably(temporary, dump_compact(state));
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    fail(errno, quoted(temporary) + " -> " + quoted(path));
  }
  sync_folder(path.parent_path());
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
