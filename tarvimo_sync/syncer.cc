#include "tarvimo_sync/syncer.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <future>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarvimo_sync/analysis/image_component.h"
#include "tarvimo_sync/analysis/photo_meta.h"
#include "tarvimo_sync/analysis/thumbnail.h"
#include "tarvimo_sync/app_dir.h"
#include "tarvimo_sync/archive/archive_client.h"
#include "tarvimo_sync/archive/photo_record.h"
#include "tarvimo_sync/classify/classifier.h"
#include "tarvimo_sync/found_roots.h"
#include "tarvimo_sync/id_cache.h"
#include "tarvimo_sync/log.h"
#include "tarvimo_sync/os_error_text.h"
#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/platform/files.h"
#include "tarvimo_sync/progress_file.h"
#include "tarvimo_sync/progress_journal.h"
#include "tarvimo_sync/scanner.h"
#include "tarvimo_sync/selection.h"
#include "tarvimo_sync/service_address.h"
#include "tarvimo_sync/text.h"
#include "tarvimo_sync/thread_pool.h"
#include "tarvimo_sync/version.h"

namespace tarvimo {
namespace fs = std::filesystem;

namespace {

const std::string BANNER_RULE(58, '=');
constexpr const char* LOGIN_EXPIRED_TEXT = "登录态失效";
constexpr const char* LOGIN_EXPIRED_ERROR = "登录已过期，请重新运行同步器";
constexpr const char* READ_FAILED_PREFIX = "读图失败:";
constexpr const char* PHOTO_READ_ATTEMPT = "无法读取照片 ";
constexpr const char* ROOT_GONE_HEAD = "照片目录 ";
constexpr const char* ROOT_GONE_TAIL =
    " 在同步途中不见了（可能已被移走、拔出或卸载），同步已停止；"
    "已同步的照片都已记下，下次同步会从这里继续";
// Progress lines come about once per this many photos.
constexpr long SAVE_EVERY = 40;
constexpr int CLIENT_TIMEOUT_SECONDS = 30;
// A setting echoed in an error is cut: a config file may hold a long text.
constexpr size_t ECHOED_VALUE_CHARS = 60;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string mode_label(const std::string& mode) {
  if (mode == "clip") return "AI 语义识别";
  if (mode == "folder") return "文件夹名匹配";
  if (mode == "off") return "不识别";
  return mode;
}

// A whole number from a settings value: a JSON number loses its fraction, a
// text must hold a whole number (blanks around it allowed).
std::optional<long> whole_number(const Json& value) {
  if (value.is_number_integer()) return value.get<long>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number) || std::fabs(number) > 1e15) return std::nullopt;
    return static_cast<long>(std::trunc(number));
  }
  if (!value.is_string()) return std::nullopt;
  std::string text = trim(value.get<std::string>());
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  long number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// A positive whole number, or the run ends with `name`'s message. A batch
// size below 1 would hand no photo over and report the run as done.
long positive_setting(const Json& value, const char* what) {
  const auto number = whole_number(value);
  if (!number || *number < 1) {
    throw Error(std::string(what) + "必须是不小于 1 的整数，现在是：" +
                    cut_chars(dump_compact(value), ECHOED_VALUE_CHARS),
                "ValueError");
  }
  return *number;
}

std::string pad_left(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string repeat(const std::string& piece, long times) {
  std::string out;
  for (long i = 0; i < times; ++i) out += piece;
  return out;
}

// An error that ended one photo task: counted once and logged by the run,
// unless it ends the run itself.
struct TaskFailure {
  std::string kind;
  std::string message;
  bool ends_run = false;
};

// A photo folder found at the scan went away: its photos are not the
// photos' failures, so the run ends before any of them is counted.
class RootGone : public Error {
 public:
  explicit RootGone(const fs::path& root)
      : Error(ROOT_GONE_HEAD + path_to_utf8(root) + ROOT_GONE_TAIL, "RootGone") {}
};

// The photo's size as the record gives it; the photo may have gone since
// its thumbnail was made.
long long photo_size(const fs::path& path) {
  platform::FileStatus status;
  std::error_code error = platform::status_of(path, status);
  if (!error && !status.regular) {
    error = std::make_error_code(status.directory ? std::errc::is_a_directory
                                                  : std::errc::invalid_argument);
  }
  if (error) {
    throw OsError(os_error_text(error.value(), PHOTO_READ_ATTEMPT + base_name(path)),
                  error.value());
  }
  return static_cast<long long>(status.size);
}

// What a photo task reads from the photo itself: its metadata and its
// thumbnail, or the kind of the error that kept them from being read.
struct PhotoReading {
  PhotoMeta meta;
  Thumbnail thumb;
  std::optional<std::string> failure_kind;
};

// One photo of the work list on its way through the upload pool. Its
// reading needs no classification, so it is made ahead, during the previous
// batch, by an upload thread that would otherwise wait for that batch's
// slowest photo; the photo's task then only sends. Whichever of the two
// comes second finishes the photo.
struct PhotoJob {
  explicit PhotoJob(WorkItem work) : item(std::move(work)) {}
  enum class Step { kUnread, kReading, kRead };

  const WorkItem item;
  ClassResult classification;  // set before the task is handed over
  std::mutex mutex;            // guards step and task_waits
  Step step = Step::kUnread;
  bool task_waits = false;  // the task found the reading under way and left the rest to it
  PhotoReading reading;
  std::promise<std::optional<TaskFailure>> done;
};

using Batch = std::vector<std::shared_ptr<PhotoJob>>;

}  // namespace

struct Syncer::Impl {
  Impl(RunSettings run_settings, std::shared_ptr<StopToken> run_stop)
      : stop(run_stop ? std::move(run_stop) : std::make_shared<StopToken>()),
        settings(std::move(run_settings)),
        state_path(settings.state_file.empty() ? app_dir() / STATE_FILE
                                               : path_from_utf8(settings.state_file)),
        progress_file(claim_progress_file(state_path)),
        state(load_state(progress_file.path, stop.get())),
        journal(journal_path(progress_file.path)),
        client(settings.api, CLIENT_TIMEOUT_SECONDS, stop.get()) {
    for (const char* name : CATS) distribution.emplace_back(name, 0);
    replay();
  }

  Stats run();
  Stats run_stages();
  void stage_login();
  std::optional<std::vector<WorkItem>> stage_scan();
  Selection select(const std::vector<ScannedPhoto>& photos);
  std::unique_ptr<Classifier> stage_classifier();
  PhotoFormats formats() const {
    return settings.formats == "all" ? PhotoFormats::ALL : PhotoFormats::STANDARD;
  }
  void stage_upload(const std::vector<WorkItem>& work, Classifier& classifier);
  void run_batch(ThreadPool& pool, const Batch& batch, const Batch& ahead, Classifier& classifier);
  void read_ahead(PhotoJob& job);
  void start_task(PhotoJob& job);
  void finish_task(PhotoJob& job);
  PhotoReading read_photo(const fs::path& path) const;
  void progress_step(long done, long total);
  void replay();
  void start_rewrite();
  void wait_for_rewrite();
  void rewrite_progress_file();
  void one(const WorkItem& item, const ClassResult& classification, PhotoReading reading);
  std::optional<TaskFailure> one_or_failure(const WorkItem& item, const ClassResult& classification,
                                            PhotoReading reading);
  void _report(double seconds);
  void _emit(long done, long total, const std::string& text);
  void count_category(const std::string& category);
  void set_item(const std::string& local_id, Json item);
  void end_if_a_root_went() const;
  void check_interrupt() const { stop->throw_if_requested(); }

  std::shared_ptr<StopToken> stop;
  RunSettings settings;
  fs::path state_path;
  ClaimedProgressFile progress_file;  // held, and so locked, for the whole run
  FoundRoots found_roots;             // from the scan on
  ProgressState state;
  // Every item change since the progress file was last written; the file
  // on disk holds `file_items` items.
  ProgressJournal journal;
  size_t file_items = 0;
  Stats stats;
  std::vector<std::pair<std::string, long>> distribution;
  std::mutex lock;  // guards stats, distribution and the state's items
  TarvimoClient client;
  std::atomic<bool> stop_requested{false};
  std::chrono::steady_clock::time_point start;
  // The rewrite of the progress file under way on a thread of its own: its
  // failure message, or nothing. Last, so that it is waited for before
  // anything it uses goes.
  std::future<std::optional<std::string>> rewrite;
};

Syncer::Syncer(RunSettings settings, std::shared_ptr<StopToken> stop)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(stop))) {}
Syncer::~Syncer() = default;
Stats Syncer::run() { return impl_->run(); }
void Syncer::request_stop() { impl_->stop_requested = true; }
void Syncer::interrupt() { impl_->stop->request(); }
const fs::path& Syncer::state_path() const { return impl_->state_path; }

Stats Syncer::Impl::run() {
  try {
    return run_stages();
  } catch (...) {
    // Whatever ends the run (the user's interrupt included), the photos
    // finished so far stay recorded.
    try {
      journal.sync();
    } catch (const std::exception&) {
      // The run's own error is the one to report.
    }
    throw;
  }
}

Stats Syncer::Impl::run_stages() {
  init_image_libraries();
  start = std::chrono::steady_clock::now();
  log(BANNER_RULE);
  log(std::string("  Tarvimo · 照片同步器 v") + VERSION);
  log(BANNER_RULE);

  stage_login();
  check_interrupt();
  auto work = stage_scan();
  if (!work) return stats;
  check_interrupt();
  auto classifier = stage_classifier();
  check_interrupt();
  stage_upload(*work, *classifier);

  check_interrupt();
  rewrite_progress_file();
  _report(seconds_since(start));
  return stats;
}

void Syncer::Impl::stage_login() {
  log("\n[1/4] 正在登录 " + settings.username + " ...");
  if (settings.dry_run) {
    log("      （演练模式，跳过登录）");
    return;
  }
  const Json user = client.login(settings.username, settings.password);
  std::string name;
  for (const char* key : {"nickname", "username"}) {
    const auto member = user.find(key);
    if (member != user.end() && member->is_string() && !member->get<std::string>().empty()) {
      name = member->get<std::string>();
      break;
    }
  }
  log("      登录成功：" + (name.empty() ? settings.username : name));
}

// Stage 2: the scan, then the selection. nullopt when the run ended early.
std::optional<std::vector<WorkItem>> Syncer::Impl::stage_scan() {
  log("\n[2/4] 正在扫描照片目录 ...");
  for (const auto& root : settings.dirs) log("      · " + root);
  std::vector<ScannedPhoto> photos;
  ScanTally tally;
  scan_photos(
      settings.dirs, [&](ScannedPhoto&& photo) { photos.push_back(std::move(photo)); },
      MIN_PHOTO_BYTES, formats(), stop.get(), &tally);
  found_roots = FoundRoots::record(settings.dirs);
  stats.scan = static_cast<long>(photos.size());
  log("      共发现 " + std::to_string(stats.scan) + " 张照片");
  if (tally.paired_raw > 0) {
    log("      另有 " + std::to_string(tally.paired_raw) +
        " 张 RAW 与同名 JPEG/HEIC 合并，只同步 JPEG/HEIC");
  }
  if (tally.left_out > 0) {
    log("      另有 " + std::to_string(tally.left_out) +
        " 个 HEIC/RAW 等格式的文件未同步；如需同步，请使用 --formats all，"
        "或在窗口中勾选“同时同步 HEIC 和 RAW 照片”");
  }
  if (photos.empty()) {
    log("\n没有找到照片。请检查目录是否正确。");
    return std::nullopt;
  }
  state.ensure_items();
  // A dry run sends nothing, so it neither asks nor changes whose progress this is.
  if (!settings.dry_run) {
    const std::string account = account_name(settings.username, settings.api);
    const AccountAdoption adoption = adopt_account(state, account);
    if (adoption.dropped) {
      log("      进度文件记录的是账号 " + *adoption.dropped + " 的同步进度，本次账号是 " + account +
          "，全部照片按未同步处理");
    }
    // Written at once: the journal does not carry the account, so this
    // account's photos under a file that names another account (or none)
    // would read, after a crash, as synced for that one.
    if (adoption.changed) rewrite_progress_file();
  }

  Selection selection = select(photos);
  stats.skip = selection.skipped;
  for (const auto& category : selection.skipped_categories) count_category(category);
  log("      本次需处理 " + std::to_string(selection.work.size()) + " 张（" +
      std::to_string(stats.skip) + " 张此前已同步，跳过）");
  if (selection.work.empty()) {
    log("\n全部照片都已经在Tarvimo上了，无需重复上传。");
    _report(seconds_since(start));
    return std::nullopt;
  }
  return std::move(selection.work);
}

// Ids by content come from the id cache beside the progress file where the
// photo is unchanged; the cache then learns the ids read this time.
Selection Syncer::Impl::select(const std::vector<ScannedPhoto>& photos) {
  if (settings.id_mode != "content") {
    return select_scanned(photos, state.items, settings.id_mode, settings.force, stop.get());
  }
  const fs::path cache_path = id_cache_path(progress_file.path);
  IdCache ids = IdCache::load(cache_path);
  Selection selection =
      select_scanned(photos, state.items, settings.id_mode, settings.force, stop.get(), &ids);
  ids.save_if_changed(cache_path);
  return selection;
}

std::unique_ptr<Classifier> Syncer::Impl::stage_classifier() {
  log("\n[3/4] 正在识别照片内容（模式：" + settings.classify + "）...");
  auto classifier = std::make_unique<Classifier>(settings.classify, formats());
  log("      识别方式：" + mode_label(classifier->mode()));
  return classifier;
}

void Syncer::Impl::stage_upload(const std::vector<WorkItem>& work, Classifier& classifier) {
  log("\n[4/4] 开始同步到Tarvimo ...");
  const long batch_size = positive_setting(settings.batch, "每批张数（batch）");
  const long workers = positive_setting(settings.workers, "并发上传数（workers）");
  // At most one batch is in the pool at a time, so threads beyond the batch
  // size would never get work; beyond a few dozen, threads only add memory
  // and contention on one connection pool.
  ThreadPool pool(static_cast<size_t>(std::min({workers, batch_size, MAX_UPLOAD_THREADS})));
  const long total = static_cast<long>(work.size());
  const auto jobs = [&](long first) {
    Batch batch;
    for (long i = first; i < std::min(total, first + batch_size); ++i) {
      batch.push_back(std::make_shared<PhotoJob>(work[static_cast<size_t>(i)]));
    }
    return batch;
  };
  long done = 0;
  Batch next = jobs(0);
  for (long first = 0; first < total; first += batch_size) {
    check_interrupt();
    const long last = std::min(total, first + batch_size);
    const Batch batch = std::move(next);
    next = jobs(last);
    run_batch(pool, batch, next, classifier);
    journal.sync();
    done = last;
    if (done % SAVE_EVERY < batch_size || done == total) progress_step(done, total);
    check_interrupt();
    _emit(done, total, std::to_string(done) + "/" + std::to_string(total));
    if (stop_requested) break;
  }
}

// Hands `batch` to the pool, then the reading of the `ahead` batch, which
// the threads take up as they run out of tasks; waits for `batch`.
void Syncer::Impl::run_batch(ThreadPool& pool, const Batch& batch, const Batch& ahead,
                             Classifier& classifier) {
  // One image at a time, so that an interrupt is seen between images.
  for (const auto& job : batch) {
    check_interrupt();
    job->classification = std::move(classifier.classify_batch({job->item.path}).front());
  }

  // A task's failure comes back as a value: an exception handed across
  // threads would be freed on whichever thread lets go of it last.
  std::vector<std::future<std::optional<TaskFailure>>> failures;
  // Each task owns its job: after an interrupt it outlives this frame.
  for (const auto& job : batch) {
    failures.push_back(job->done.get_future());
    pool.submit([this, job] { start_task(*job); });
  }
  for (const auto& job : ahead) pool.submit([this, job] { read_ahead(*job); });

  // On an interrupt the pool still finishes every task handed over (its
  // destructor waits), but the run stops looking at them.
  for (auto& done : failures) {
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      check_interrupt();
    }
    // A task cut short by the interrupt is no failure to report.
    check_interrupt();
    const std::optional<TaskFailure> failure = done.get();
    if (!failure) continue;
    if (failure->ends_run) throw Error(failure->message, failure->kind);
    {
      std::lock_guard guard(lock);
      ++stats.failed;
    }
    log("    [失败] " + failure->kind + ": " + cut_chars(failure->message, 60));
  }
  check_interrupt();
}

// On an upload thread, before the job's task is handed over.
void Syncer::Impl::read_ahead(PhotoJob& job) {
  // After a stop the next batch may never come.
  if (stop->requested() || stop_requested) return;
  {
    std::lock_guard guard(job.mutex);
    if (job.step != PhotoJob::Step::kUnread) return;
    job.step = PhotoJob::Step::kReading;
  }
  job.reading = read_photo(job.item.path);
  bool task_waits = false;
  {
    std::lock_guard guard(job.mutex);
    job.step = PhotoJob::Step::kRead;
    task_waits = job.task_waits;
  }
  if (task_waits) finish_task(job);
}

// The photo task. Tasks start in batch order; one whose photo is being read
// ahead on another thread leaves the rest to that thread instead of waiting
// for it, so that this thread goes on with the next task.
void Syncer::Impl::start_task(PhotoJob& job) {
  bool unread = false;
  {
    std::lock_guard guard(job.mutex);
    if (job.step == PhotoJob::Step::kReading) {
      job.task_waits = true;
      return;
    }
    unread = job.step == PhotoJob::Step::kUnread;
    if (unread) job.step = PhotoJob::Step::kReading;  // a read-ahead still queued passes it by
  }
  if (unread) job.reading = read_photo(job.item.path);
  finish_task(job);
}

void Syncer::Impl::finish_task(PhotoJob& job) {
  std::optional<TaskFailure> failure =
      one_or_failure(job.item, job.classification, std::move(job.reading));
  journal.write();
  job.done.set_value(std::move(failure));
}

PhotoReading Syncer::Impl::read_photo(const fs::path& path) const {
  PhotoReading reading;
  try {
    reading.meta = read_meta(path, formats());
    reading.thumb = make_thumb(path, formats());
  } catch (const std::exception& e) {
    reading.failure_kind = error_kind(e);
  } catch (...) {
    reading.failure_kind = "Error";
  }
  return reading;
}

void Syncer::Impl::progress_step(long done, long total) {
  const double percent = 100.0 * static_cast<double>(done) / static_cast<double>(total);
  const double speed = static_cast<double>(done) / std::max(seconds_since(start), 0.1);
  const double remaining = static_cast<double>(total - done) / std::max(speed, 0.01);
  log("      " + std::to_string(done) + "/" + std::to_string(total) + "  " + one_decimal(percent) +
      "%  新增" + std::to_string(stats.added) + " 更新" + std::to_string(stats.updated) + " 失败" +
      std::to_string(stats.failed) + "  剩余约 " + one_decimal(remaining / 60.0) + " 分钟");
  if (rewrite.valid() && rewrite.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    wait_for_rewrite();
  }
  if (!rewrite.valid() && journal_outgrew_file(journal.lines(), journal.bytes(), file_items)) {
    start_rewrite();
  }
}

// The items of an earlier run that ended without writing the progress file
// come back from its journals.
void Syncer::Impl::replay() {
  file_items = state.items.size();
  journal.count_replayed(replay_journals(progress_file.path, state));
}

// Called between batches, when no task changes items. The progress file is
// written from a copy of the state on a thread of its own, so that the
// uploads go on meanwhile; their lines go to a new journal, and the retired
// one goes once the file holds everything it recorded.
void Syncer::Impl::start_rewrite() {
  if (!journal.retire()) {
    // The retired journal of a run that ended during its rewrite.
    rewrite_progress_file();
    return;
  }
  file_items = state.items.size();
  rewrite = std::async(std::launch::async,
                       [this, text = dump_state(state)]() -> std::optional<std::string> {
                         try {
                           save_state_text(progress_file.path, text);
                           journal.remove_retired();
                           return std::nullopt;
                         } catch (const std::exception& e) {
                           return e.what();
                         }
                       });
}

// Throws the rewrite's failure, which ends the run as a failed save does.
void Syncer::Impl::wait_for_rewrite() {
  if (!rewrite.valid()) return;
  if (const std::optional<std::string> failure = rewrite.get()) throw Error(*failure, "OSError");
}

// Called between batches, when no task changes items. The journals go only
// once the file holds everything they recorded.
void Syncer::Impl::rewrite_progress_file() {
  wait_for_rewrite();
  journal.sync();
  save_state(progress_file.path, state);
  file_items = state.items.size();
  journal.remove();
}

std::optional<TaskFailure> Syncer::Impl::one_or_failure(const WorkItem& item,
                                                        const ClassResult& classification,
                                                        PhotoReading reading) {
  try {
    one(item, classification, std::move(reading));
    return std::nullopt;
  } catch (const RootGone& e) {
    return TaskFailure{e.kind(), e.what(), true};
  } catch (const std::exception& e) {
    return TaskFailure{error_kind(e), e.what()};
  } catch (...) {
    return TaskFailure{"Error", "unknown error"};
  }
}

// The photo task, on an upload thread. The lock is held only for the
// counters, the distribution and the state item, never for file or network.
void Syncer::Impl::one(const WorkItem& item, const ClassResult& classification,
                       PhotoReading reading) {
  // A task still queued when the user interrupted starts nothing.
  check_interrupt();
  if (reading.failure_kind) {
    end_if_a_root_went();
    Json failure = {
        {"sig", item.sig}, {"ok", false}, {"err", READ_FAILED_PREFIX + *reading.failure_kind}};
    std::lock_guard guard(lock);
    ++stats.failed;
    set_item(item.local_id, std::move(failure));
    return;
  }
  // Throws when the photo went away after its thumbnail: the run counts it,
  // unless its whole folder went.
  long long size = 0;
  try {
    size = photo_size(item.path);
  } catch (const OsError&) {
    end_if_a_root_went();
    throw;
  }
  const std::string name = base_name(item.path);
  const Json record = make_photo_record(
      {item.local_id, name, classification, std::move(reading.thumb.base64), reading.meta, size});

  if (settings.dry_run) {
    std::lock_guard guard(lock);
    ++stats.added;
    count_category(classification.category);
    return;
  }
  const auto [ok, text] = client.sync_photo(record);
  std::lock_guard guard(lock);
  if (ok) {
    ++(text == "新增" ? stats.added : stats.updated);
    count_category(classification.category);
    set_item(item.local_id, Json{{"sig", item.sig},
                                 {"ok", true},
                                 {"category", classification.category},
                                 {"name", name},
                                 {"t", static_cast<long long>(std::time(nullptr))}});
    return;
  }
  set_item(item.local_id, Json{{"sig", item.sig}, {"ok", false}, {"err", text}});
  // An expired login is counted once, by the run, with its "[失败]" line.
  if (text == LOGIN_EXPIRED_TEXT) throw Error(LOGIN_EXPIRED_ERROR, "LoginExpired");
  ++stats.failed;
}

// A state item is replaced whole, never merged. Called with the lock held.
void Syncer::Impl::set_item(const std::string& local_id, Json item) {
  journal.add(local_id, item);
  state.items.set(local_id, item);
}

// Called before a photo that cannot be read is counted.
void Syncer::Impl::end_if_a_root_went() const {
  if (const std::optional<fs::path> root = found_roots.first_gone()) throw RootGone(*root);
}

void Syncer::Impl::count_category(const std::string& category) {
  for (auto& [name, count] : distribution) {
    if (name == category) {
      ++count;
      return;
    }
  }
  distribution.emplace_back(category, 1);
}

void Syncer::Impl::_emit(long done, long total, const std::string& text) {
  if (!settings.progress_cb) return;
  try {
    settings.progress_cb(done, total, text);
  } catch (...) {
    // A failing progress callback never disturbs the run.
  }
}

void Syncer::Impl::_report(double seconds) {
  log("\n" + BANNER_RULE);
  log("  同步完成");
  log(BANNER_RULE);
  log("  扫描 " + std::to_string(stats.scan) + " 张 ｜ 新增 " + std::to_string(stats.added) +
      " ｜ 更新 " + std::to_string(stats.updated) + " ｜ 跳过 " + std::to_string(stats.skip) +
      " ｜ 失败 " + std::to_string(stats.failed));
  log("  用时 " + one_decimal(seconds / 60.0) + " 分钟");
  log("\n  各栏目照片分布：");
  long total = 0;
  for (const auto& [name, count] : distribution) total += count;
  total = std::max(total, 1L);
  for (const char* name : CATS) {
    long count = 0;
    for (const auto& [key, value] : distribution) {
      if (key == name) count = value;
    }
    const double percent = 100.0 * static_cast<double>(count) / static_cast<double>(total);
    log(std::string("    ") + name + "  " + pad_left(std::to_string(count), 6) + "  " +
        pad_left(one_decimal(percent), 5) + "%  " + repeat("█", 28 * count / total));
  }
  if (settings.dry_run) {
    log("\n  " + settings.dry_run_hint);
  } else {
    log("\n  现在打开 " + member_page_of(settings.api) + " 就能看到它们了。");
  }
}

}  // namespace tarvimo
