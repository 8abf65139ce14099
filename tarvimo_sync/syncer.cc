#include "tarvimo_sync/syncer.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <future>
#include <limits>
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
#include "tarvimo_sync/archive/upload_session.h"
#include "tarvimo_sync/classify/classifier.h"
#include "tarvimo_sync/exclude_patterns.h"
#include "tarvimo_sync/found_roots.h"
#include "tarvimo_sync/id_cache.h"
#include "tarvimo_sync/log.h"
#include "tarvimo_sync/os_error_text.h"
#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/platform/files.h"
#include "tarvimo_sync/progress_accounts.h"
#include "tarvimo_sync/progress_file.h"
#include "tarvimo_sync/run_progress.h"
#include "tarvimo_sync/run_report.h"
#include "tarvimo_sync/scanner.h"
#include "tarvimo_sync/selection.h"
#include "tarvimo_sync/service_wait.h"
#include "tarvimo_sync/stored_value.h"
#include "tarvimo_sync/text.h"
#include "tarvimo_sync/thread_pool.h"
#include "tarvimo_sync/version.h"

namespace tarvimo {
namespace fs = std::filesystem;

namespace {

constexpr const char* LOGIN_EXPIRED_TEXT = "登录态失效";
constexpr const char* LOGIN_EXPIRED_ERROR = "登录已过期，请重新运行同步器";
constexpr const char* READ_FAILED_PREFIX = "读图失败:";
constexpr const char* LOGIN_RENEWED = "      登录已过期，已重新登录";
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
// A service's error text is stored cut to this many characters, so that
// the item stays within what a load of the progress file accepts.
constexpr size_t STORED_ERROR_CHARS = 1000;
static_assert(4 * STORED_ERROR_CHARS + 64 < ITEM_LIMITS.max_text_bytes);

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
// text must hold a whole number (blanks around it allowed). Numbers beyond
// the range of long come back as its largest or smallest value: the run
// clamps counts anyway, and no arithmetic on them may overflow.
std::optional<long> whole_number(const Json& value) {
  constexpr long LARGEST = std::numeric_limits<long>::max();
  constexpr long SMALLEST = std::numeric_limits<long>::min();
  if (value.is_number_unsigned()) {
    const auto number = value.get<unsigned long long>();
    return number > static_cast<unsigned long long>(LARGEST) ? LARGEST : static_cast<long>(number);
  }
  if (value.is_number_integer()) return value.get<long>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    // 2^63 and beyond do not fit; the double nearest LARGEST is 2^63 itself.
    if (number >= 9223372036854775808.0) return LARGEST;
    if (number < -9223372036854775808.0) return SMALLEST;
    return static_cast<long>(std::trunc(number));
  }
  if (!value.is_string()) return std::nullopt;
  std::string text = trim(value.get<std::string>());
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  long number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return text[0] == '-' ? SMALLEST : LARGEST;
  if (ec != std::errc()) return std::nullopt;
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

// An error that ended one photo task: counted once and logged by the run,
// unless it ends the run itself.
struct TaskFailure {
  std::string kind;
  std::string message;
  bool ends_run = false;
};

// A photo whose upload failed because the service was away: held, not yet
// recorded, until the run knows whether its whole batch failed so.
struct HeldUpload {
  WorkItem item;
  ClassResult classification;
  std::string name;
  Json record;
  std::string reason;  // the upload's outcome text
};

// How one photo task ended.
struct TaskEnd {
  std::optional<TaskFailure> failure;
  std::optional<HeldUpload> held;
  bool sent = false;  // the task sent the photo's record (or tried to)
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
  std::promise<TaskEnd> done;
};

using Batch = std::vector<std::shared_ptr<PhotoJob>>;

}  // namespace

struct Syncer::Impl {
  Impl(RunSettings run_settings, std::shared_ptr<StopToken> run_stop,
       std::shared_ptr<const ClaimedProgressFile> claimed)
      : stop(run_stop ? std::move(run_stop) : std::make_shared<StopToken>()),
        settings(std::move(run_settings)),
        state_path(state_path_of(settings)),
        progress(state_path, std::move(claimed), stop.get(), lock),
        client(settings.api, CLIENT_TIMEOUT_SECONDS, stop.get()),
        uploads(client, settings.username, settings.password),
        service_wait(client, *stop, stop_requested, settings.activity_cb,
                     settings.service_wait_limit) {}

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
  std::vector<TaskEnd> wait_for_tasks(std::vector<std::future<TaskEnd>>& tasks);
  void settle(ThreadPool& pool, std::vector<TaskEnd> ends);
  std::vector<TaskEnd> resend(ThreadPool& pool, std::vector<HeldUpload> held);
  void close_progress_file();
  PhotoReading read_photo(const fs::path& path) const;
  void progress_step(long done, long total);
  void one(const WorkItem& item, const ClassResult& classification, PhotoReading reading,
           TaskEnd& end);
  TaskEnd one_or_failure(const WorkItem& item, const ClassResult& classification,
                         PhotoReading reading);
  void send(HeldUpload upload, TaskEnd& end);
  void record_upload(const HeldUpload& upload, bool ok, const std::string& text);
  void _report(double seconds) { log_report(stats, distribution, seconds, settings); }
  void end_if_a_root_went() const;
  void check_interrupt() const { stop->throw_if_requested(); }

  std::shared_ptr<StopToken> stop;
  RunSettings settings;
  const ExcludePatterns exclude{settings.exclude};
  fs::path state_path;
  // Guards stats and distribution here, and the progress's items, whose
  // changes go with the counts.
  std::mutex lock;
  RunProgress progress;
  FoundRoots found_roots;  // from the scan on
  Stats stats;
  Distribution distribution = empty_distribution();
  TarvimoClient client;
  std::atomic<bool> stop_requested{false};
  UploadSession uploads;
  ServiceWait service_wait;
  std::chrono::steady_clock::time_point start;
};

fs::path state_path_of(const RunSettings& settings) {
  return settings.state_file.empty() ? app_dir() / STATE_FILE : path_from_utf8(settings.state_file);
}

Syncer::Syncer(RunSettings settings, std::shared_ptr<StopToken> stop,
               std::shared_ptr<const ClaimedProgressFile> claimed)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(stop), std::move(claimed))) {}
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
      progress.sync_journal();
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
  close_progress_file();
  return stats;
}

void Syncer::Impl::stage_login() {
  log("\n[1/4] 正在登录 " + settings.username + " ...");
  if (settings.dry_run) {
    log("      （演练模式，跳过登录）");
    return;
  }
  const Json user = uploads.login();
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
      MIN_PHOTO_BYTES, formats(), stop.get(), &tally, &exclude);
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
  progress.ensure_items();
  // A dry run sends nothing, so it neither asks nor changes whose progress this is.
  if (!settings.dry_run) progress.adopt_run_account(account_name(settings.username, settings.api));

  Selection selection = select(photos);
  stats.skip = selection.skipped;
  for (const auto& category : selection.skipped_categories) {
    count_category(distribution, category);
  }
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
    return select_scanned(photos, progress.items(), settings.id_mode, settings.force, stop.get());
  }
  const fs::path cache_path = id_cache_path(progress.path());
  IdCache ids = IdCache::load(cache_path);
  Selection selection =
      select_scanned(photos, progress.items(), settings.id_mode, settings.force, stop.get(), &ids);
  ids.save_if_changed(cache_path);
  return selection;
}

std::unique_ptr<Classifier> Syncer::Impl::stage_classifier() {
  log("\n[3/4] 正在识别照片内容（模式：" + settings.classify + "）...");
  auto classifier =
      std::make_unique<Classifier>(settings.classify, formats(), settings.activity_cb, stop.get());
  log("      识别方式：" + mode_label(classifier->mode()));
  return classifier;
}

void Syncer::Impl::stage_upload(const std::vector<WorkItem>& work, Classifier& classifier) {
  log("\n[4/4] 开始同步到Tarvimo ...");
  const long total = static_cast<long>(work.size());
  // A batch larger than the work is the work in one batch, so it is cut to
  // that: refusing it would turn down a setting whose meaning is plain, and
  // with it `first + batch_size` below stays within twice the work.
  const long batch_size = std::min(positive_setting(settings.batch, "每批张数（batch）"), total);
  const long workers = positive_setting(settings.workers, "并发上传数（workers）");
  // At most one batch is in the pool at a time, so threads beyond the batch
  // size would never get work; beyond a few dozen, threads only add memory
  // and contention on one connection pool.
  ThreadPool pool(static_cast<size_t>(std::min({workers, batch_size, MAX_UPLOAD_THREADS})));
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
    progress.complete_account_switch();
    progress.sync_journal();
    if (uploads.take_first_renewal()) log(LOGIN_RENEWED);
    if (const auto lost = uploads.lost()) throw Error(*lost, "LoginError");
    done = last;
    if (done % SAVE_EVERY < batch_size || done == total) progress_step(done, total);
    check_interrupt();
    emit_progress(settings, done, total, std::to_string(done) + "/" + std::to_string(total));
    if (stop_requested) break;
  }
}

// Hands `batch` to the pool, then the reading of the `ahead` batch, which
// the threads take up as they run out of tasks; waits for `batch`.
void Syncer::Impl::run_batch(ThreadPool& pool, const Batch& batch, const Batch& ahead,
                             Classifier& classifier) {
  // The whole batch goes through the model in one call, which looks at the
  // stop token between its layers.
  check_interrupt();
  std::vector<fs::path> paths;
  for (const auto& job : batch) paths.push_back(job->item.path);
  std::vector<ClassResult> classes = classifier.classify_batch(paths, stop.get());
  for (size_t i = 0; i < batch.size(); ++i) batch[i]->classification = std::move(classes[i]);

  // A task's failure comes back as a value: an exception handed across
  // threads would be freed on whichever thread lets go of it last.
  std::vector<std::future<TaskEnd>> tasks;
  // Each task owns its job: after an interrupt it outlives this frame.
  for (const auto& job : batch) {
    tasks.push_back(job->done.get_future());
    pool.submit([this, job] { start_task(*job); });
  }
  for (const auto& job : ahead) pool.submit([this, job] { read_ahead(*job); });
  settle(pool, wait_for_tasks(tasks));
}

// On an interrupt the pool still finishes every task handed over (its
// destructor waits), but the run stops looking at them.
std::vector<TaskEnd> Syncer::Impl::wait_for_tasks(std::vector<std::future<TaskEnd>>& tasks) {
  std::vector<TaskEnd> ends;
  for (auto& done : tasks) {
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      check_interrupt();
    }
    // A task cut short by the interrupt is no failure to report.
    check_interrupt();
    ends.push_back(done.get());
  }
  return ends;
}

// Counts and logs the tasks' errors. Uploads that failed because the service
// was away are isolated failures, recorded as such, when some upload of the
// batch reached the service; when none did, the run waits for the service
// and sends them again, until they reach it or the run is stopped.
void Syncer::Impl::settle(ThreadPool& pool, std::vector<TaskEnd> ends) {
  for (;;) {
    std::vector<HeldUpload> held;
    size_t sent = 0;
    for (TaskEnd& end : ends) {
      sent += end.sent;
      if (end.held) held.push_back(std::move(*end.held));
      if (!end.failure) continue;
      if (end.failure->ends_run) throw Error(end.failure->message, end.failure->kind);
      {
        std::lock_guard guard(lock);
        ++stats.failed;
      }
      log("    [失败] " + end.failure->kind + ": " + cut_chars(end.failure->message, 60));
    }
    if (sent > held.size()) service_wait.over();
    if (held.empty()) return;
    if (held.size() < sent ||
        service_wait.wait(held.front().reason) == ServiceWait::Outcome::stopped) {
      for (const HeldUpload& upload : held) record_upload(upload, false, upload.reason);
      return;
    }
    ends = resend(pool, std::move(held));
  }
}

std::vector<TaskEnd> Syncer::Impl::resend(ThreadPool& pool, std::vector<HeldUpload> held) {
  std::vector<std::future<TaskEnd>> tasks;
  for (HeldUpload& upload : held) {
    auto promise = std::make_shared<std::promise<TaskEnd>>();
    tasks.push_back(promise->get_future());
    pool.submit([this, promise, upload = std::make_shared<HeldUpload>(std::move(upload))] {
      TaskEnd end;
      end.sent = true;
      try {
        check_interrupt();
        send(std::move(*upload), end);
      } catch (const std::exception& e) {
        end.failure = TaskFailure{error_kind(e), e.what()};
      }
      progress.write_journal();
      promise->set_value(std::move(end));
    });
  }
  return wait_for_tasks(tasks);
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
  TaskEnd end = one_or_failure(job.item, job.classification, std::move(job.reading));
  progress.write_journal();
  job.done.set_value(std::move(end));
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
  progress.rewrite_when_due();
}

// The closing: the progress file saved, then the report, then the warning
// of a save that failed while the journal held every finished photo.
void Syncer::Impl::close_progress_file() {
  const std::optional<std::string> failure = progress.close();
  _report(seconds_since(start));
  if (failure) progress.warn_unsaved(*failure);
}

TaskEnd Syncer::Impl::one_or_failure(const WorkItem& item, const ClassResult& classification,
                                     PhotoReading reading) {
  TaskEnd end;
  try {
    one(item, classification, std::move(reading), end);
  } catch (const RootGone& e) {
    end.failure = TaskFailure{e.kind(), e.what(), true};
  } catch (const std::exception& e) {
    end.failure = TaskFailure{error_kind(e), e.what()};
  } catch (...) {
    end.failure = TaskFailure{"Error", "unknown error"};
  }
  return end;
}

// The photo task, on an upload thread. The lock is held only for the
// counters, the distribution and the state item, never for file or network.
void Syncer::Impl::one(const WorkItem& item, const ClassResult& classification,
                       PhotoReading reading, TaskEnd& end) {
  // A task still queued when the user interrupted starts nothing.
  check_interrupt();
  if (reading.failure_kind) {
    end_if_a_root_went();
    Json failure = {
        {"sig", item.sig}, {"ok", false}, {"err", READ_FAILED_PREFIX + *reading.failure_kind}};
    std::lock_guard guard(lock);
    ++stats.failed;
    progress.set_item(item.local_id, std::move(failure));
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
  Json record = make_photo_record(
      {item.local_id, name, classification, std::move(reading.thumb.base64), reading.meta, size});

  if (settings.dry_run) {
    std::lock_guard guard(lock);
    ++stats.added;
    count_category(distribution, classification.category);
    return;
  }
  end.sent = true;
  send(HeldUpload{item, classification, name, std::move(record), ""}, end);
}

// Uploads the photo's record and records the outcome; a photo that the
// service was away for is held in `end` instead.
void Syncer::Impl::send(HeldUpload upload, TaskEnd& end) {
  const UploadOutcome outcome = uploads.upload(upload.record);
  if (outcome.failure == UploadOutcome::Failure::service) {
    upload.reason = outcome.text;
    end.held = std::move(upload);
    return;
  }
  record_upload(upload, outcome.ok(), outcome.text);
}

void Syncer::Impl::record_upload(const HeldUpload& upload, bool ok, const std::string& text) {
  const WorkItem& item = upload.item;
  std::lock_guard guard(lock);
  if (ok) {
    ++(text == "新增" ? stats.added : stats.updated);
    count_category(distribution, upload.classification.category);
    progress.set_item(item.local_id, Json{{"sig", item.sig},
                                          {"ok", true},
                                          {"category", upload.classification.category},
                                          {"name", upload.name},
                                          {"t", static_cast<long long>(std::time(nullptr))}});
    return;
  }
  progress.set_item(
      item.local_id,
      Json{{"sig", item.sig}, {"ok", false}, {"err", cut_chars(text, STORED_ERROR_CHARS)}});
  // An expired login is counted once, by the run, with its "[失败]" line.
  if (text == LOGIN_EXPIRED_TEXT) throw Error(LOGIN_EXPIRED_ERROR, "LoginExpired");
  ++stats.failed;
}

// Called before a photo that cannot be read is counted.
void Syncer::Impl::end_if_a_root_went() const {
  if (const std::optional<fs::path> root = found_roots.first_gone()) throw RootGone(*root);
}

}  // namespace tarvimo
