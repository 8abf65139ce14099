// A mutation fuzzer of everything outside input reaches: photos through
// read_meta and make_thumb (the standard formats, and every format as
// "formats all" takes them: HEIC, AVIF, JPEG XL, DNG), JSON through
// parse_json, the config-file loader and the progress-file loader, and the
// progress file's folder as a run finds it: the file with its journals, id
// cache, lock and account files, each damaged or replaced by a link or a
// folder, claimed, loaded, replayed and saved as a run does. Seeds are made
// here (every photo format, EXIF with GPS, ICC profiles, known bombs) plus
// any files named on the command line; each case is a seed mutated by bit
// flips, byte runs, truncation, huge header fields, splices and swapped
// signatures. Several threads run at once, as the upload threads do. A case
// that runs past 60 s stops the program and keeps its file; under
// ASan/UBSan any memory error does.
// Run by hand, best in an ASan build (cmake -DTARVIMO_SANITIZE=address):
//   build-asan/bench/hostile_input_fuzz [--seconds N] [--threads N] [seed files...]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tarvimo_sync/analysis/image_component.h"
#include "tarvimo_sync/analysis/photo_meta.h"
#include "tarvimo_sync/analysis/thumbnail.h"
#include "tarvimo_sync/config_file.h"
#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/id_cache.h"
#include "tarvimo_sync/json_style.h"
#include "tarvimo_sync/progress_accounts.h"
#include "tarvimo_sync/progress_file.h"
#include "tarvimo_sync/progress_journal.h"
#include "tests/analysis_fixtures.h"
#include "tests/support/dng_writer.h"

using namespace tarvimo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr double CASE_LIMIT_SECONDS = 60.0;

std::string blob(VipsBlob* b) { return testing::blob_bytes(b); }

// Most seeds are encodings of one small 96 by 64 picture, which keeps each case cheap. The
// encoding goes through libvips, so main calls init_image_libraries before this.
std::vector<std::string> photo_seeds() {
  using vips::VImage;
  const VImage image = testing::pattern_image(96, 64);
  testing::ExifBlock exif;
  exif.main = {testing::ascii(0x010F, "Canon"), testing::ascii(0x0110, "Canon EOS R5")};
  exif.exif = {testing::ascii(0x9003, "2023:05:12 08:00:00")};
  // EXIF stores degrees, minutes and seconds as fractions, so this reads 33° 52' 10.2" N (102/10
  // for the seconds) and 121° 28' 0" E. A well-formed block gives the mutations real tags and
  // offsets to damage.
  exif.gps = {testing::ascii(1, "N"), testing::rationals(2, {{33, 1}, {52, 1}, {102, 10}}),
              testing::ascii(3, "E"), testing::rationals(4, {{121, 1}, {28, 1}, {0, 1}})};
  const std::string jpeg = testing::jpeg_of(image);
  std::vector<std::string> seeds = {
      jpeg,
      testing::with_exif(jpeg, testing::tiff_block(exif)),
      blob(image.jpegsave_buffer(VImage::option()->set("interlace", true))),
      blob(image.pngsave_buffer()),
      blob(image.pngsave_buffer(VImage::option()->set("interlace", true))),
      blob(image.webpsave_buffer()),
      blob(image.tiffsave_buffer()),
      blob(image.tiffsave_buffer(VImage::option()
                                     ->set("tile", true)
                                     ->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE))),
      blob(image.gifsave_buffer()),
      testing::png_claiming(13000, 13000),
      testing::png_claiming(13000, 13000, true),
  };
  try {
    seeds.push_back(blob(image.magicksave_buffer(VImage::option()->set("format", "bmp"))));
  } catch (const vips::VError&) {
    // No ImageMagick in this libvips: no BMP seed.
  }
  return seeds;
}

// `image` in the format its suffix names, as libvips writes it.
std::string saved_as(const vips::VImage& image, const std::string& suffix, const fs::path& dir) {
  const fs::path path = dir / ("seed" + suffix);
  image.write_to_file(path.c_str());
  std::string bytes = testing::read_file(path);
  fs::remove(path);
  return bytes;
}

std::string dng_seed(const vips::VImage& image, const fs::path& dir) {
  testing::DngSpec dng;
  dng.width = image.width();
  dng.height = image.height();
  size_t length = 0;
  void* pixels = image.write_to_memory(&length);
  dng.rgb.assign(static_cast<uint8_t*>(pixels), static_cast<uint8_t*>(pixels) + length);
  g_free(pixels);
  dng.preview_jpeg = testing::jpeg_of(image);
  dng.preview_width = image.width();
  dng.preview_height = image.height();
  dng.date_time = "2023:05:12 08:00:00";
  const fs::path path = dir / "seed.dng";
  testing::write_dng(path, dng);
  std::string bytes = testing::read_file(path);
  fs::remove(path);
  return bytes;
}

// The formats that only "formats all" takes, with and without a colour
// profile; empty where this libvips lacks a writer.
std::vector<std::string> modern_photo_seeds(const fs::path& dir) {
  using vips::VImage;
  const VImage image = testing::pattern_image(96, 64);
  const VImage profiled = image.icc_export(VImage::option()->set("output_profile", "srgb"));
  std::vector<std::string> seeds = {dng_seed(image, dir)};
  for (const char* suffix : {".heic", ".avif", ".jxl"}) {
    try {
      seeds.push_back(saved_as(image, suffix, dir));
      seeds.push_back(saved_as(profiled, suffix, dir));
    } catch (const vips::VError&) {
      vips_error_clear();
    }
  }
  return seeds;
}

std::vector<std::string> json_seeds() {
  return {
      R"({"version": "1.0.1", "account": "u@http://127.0.0.1:8000", "items": {"abc": {"sig": "1:2",
          "ok": true, "category": "人像", "name": "a.jpg", "t": 1700000000, "remote": "r1"}}})",
      R"({"dirs": ["a", "b"], "username": "u", "password": "hunter2", "batch": 8, "workers": "4",
          "dry_run": true, "state_file": null})",
      R"({"ok": true, "created": true, "user": {"id": 1, "username": "a", "nickname": "爱"}})",
      R"({"version": "1.0.1", "items": {"abc": {"sig": "1:2", "ok": true, "category": "人像",
          "name": "a.jpg", "t": 1700000000}, "def": {"sig": "3:4", "ok": false, "err": "x"}}})",
      std::string(200, '[') + std::string(200, ']'),
      "{\"a\": \"\\u0000\\ud800\", \"b\": 1e999, \"c\": -0.0}",
  };
}

// What lies beside a progress file: each companion's name after the
// progress file's, with the seeds of its content.
struct Companion {
  const char* suffix;
  std::vector<std::string> seeds;
};

std::vector<Companion> companions() {
  const std::string line =
      R"({"id": "abc", "item": {"sig": "1:2", "ok": true, "category": "风景", "name": "b.jpg"}})"
      "\n";
  const std::string failed_line =
      R"({"id": "def", "item": {"sig": "3:4", "ok": false, "err": "x"}})"
      "\n";
  const std::string ids = "tarvimo-ids 1\n" + std::string(40, 'a') + " 12:34 /photos/a\\b.jpg\n" +
                          std::string(40, 'b') + " 5:6 /photos/line\\nfeed.jpg\n";
  const std::string account =
      R"({"version": "1.0.1", "account": "old@http://127.0.0.1:8000", "items": {"x": {"sig": "7:8",)"
      R"( "ok": true}}})";
  return {
      {".journal", {line + failed_line, line + line.substr(0, 20)}},
      {".journal.old", {failed_line + line}},
      {".ids", {ids}},
      {".lock", {"", "12345\n"}},
      {".account-0123456789ab", {account}},
  };
}

// Each worker owns one, so the generator needs no lock.
struct Mutator {
  std::mt19937_64 random;

  // A number from 0 to n - 1, or 0 when n is 0. That lets substr take a position in an empty seed;
  // code that indexes with the result still needs a non-empty string.
  size_t below(size_t n) { return n == 0 ? 0 : random() % n; }

  // Overwrites 2 or 4 bytes near the front, where headers keep sizes, counts and offsets. For
  // example 13000 is 0x32C8, so at width 2 it lands as 32 C8 in big-endian order and C8 32 in
  // little-endian. At width 2 only the low 16 bits are written: 0x7FFFFFFF becomes FF FF.
  void put_field(std::string& bytes) {
    static const uint32_t HUGE_VALUES[] = {0,     1,     0x7F,       0xFF,       0xFFFF,
                                           13000, 65535, 0x7FFFFFFF, 0xFFFFFFFF, 0x40000000};
    if (bytes.size() < 8) return;
    const uint32_t value = HUGE_VALUES[below(std::size(HUGE_VALUES))];
    // Stopping 4 bytes short of the end leaves room for the wider field, and the size check above
    // keeps this range from being empty.
    const size_t at = below(std::min<size_t>(bytes.size() - 4, 512));
    const bool big_endian = random() & 1;
    const int width = (random() & 1) ? 2 : 4;
    for (int i = 0; i < width; ++i) {
      const int shift = 8 * (big_endian ? width - 1 - i : i);
      bytes[at + i] = static_cast<char>((value >> shift) & 0xFF);
    }
  }

  // Applies one to four mutations on top of each other. The text is taken by value, so the shared
  // seeds stay intact for the other threads. The loop stops once nothing is left, because the
  // cases below index into the bytes; an empty result is still run as a case.
  std::string mutate(std::string bytes, const std::vector<std::string>& others) {
    const int steps = 1 + static_cast<int>(below(4));
    for (int step = 0; step < steps && !bytes.empty(); ++step) {
      switch (below(7)) {
        case 0:
          for (int i = 0, n = 1 + static_cast<int>(below(8)); i < n; ++i)
            bytes[below(bytes.size())] ^= static_cast<char>(1 << below(8));
          break;
        case 1: {
          const size_t at = below(bytes.size());
          const size_t n = std::min(bytes.size() - at, 1 + below(32));
          const char fill = "\x00\xFF\x7F\x80"[below(4)];
          for (size_t i = 0; i < n; ++i) bytes[at + i] = fill;
          break;
        }
        case 2:
          // The new length is always below the old one and may be 0.
          bytes.resize(below(bytes.size()));
          break;
        case 3:
          put_field(bytes);
          break;
        case 4: {
          // The donor comes from the same pool as the seed, so photos are spliced with photos and
          // JSON with JSON. It may be the very seed being mutated.
          const std::string& other = others[below(others.size())];
          const size_t from = below(other.size());
          bytes.insert(below(bytes.size()), other.substr(from, below(256)));
          break;
        }
        case 5: {
          const size_t at = below(bytes.size());
          // Repeats up to 1023 bytes in place, which shifts everything after them and so upsets
          // stored offsets and lengths.
          bytes.insert(at, bytes.substr(at, below(1024)));
          break;
        }
        default: {
          const std::string& other = others[below(others.size())];
          // Twelve bytes cover the longest signature among the seed formats, WebP's RIFF header.
          // The body then no longer matches the format its start announces.
          bytes.replace(0, std::min<size_t>(12, bytes.size()), other.substr(0, 12));
          break;
        }
      }
    }
    return bytes;
  }
};

// Results of all workers together. add takes the lock; main reads the fields without it, after the
// workers have been joined.
struct Tally {
  std::mutex mutex;
  std::map<std::string, long> outcomes;  // "<target> <kind>"
  double slowest = 0;
  std::string slowest_case;

  void add(const std::string& outcome, double seconds, const std::string& what) {
    std::lock_guard lock(mutex);
    ++outcomes[outcome];
    if (seconds > slowest) {
      slowest = seconds;
      slowest_case = what;
    }
  }
};

// Seconds since the epoch of the clock at which each worker began its case;
// 0 while it is between cases.
std::vector<std::atomic<double>> case_started(64);

double now_seconds() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

std::string photo_outcome(const fs::path& path, PhotoFormats formats = PhotoFormats::STANDARD) {
  read_meta(path, formats);
  try {
    make_thumb(path, formats);
    return "thumbnail";
  } catch (const Error& e) {
    return e.kind();
  }
}

// A run's first steps over a progress file's folder, then its saves.
std::string store_outcome(const fs::path& progress) {
  try {
    ClaimedProgressFile claimed = claim_progress_file(progress);
    ProgressState state = load_state(claimed.path);
    replay_journals(claimed.path, state);
    IdCache ids = IdCache::load(id_cache_path(claimed.path));
    ids.remember("/photos/new.jpg", "9:9", std::string(40, 'c'));
    const AccountSwitch change = adopt_account(state, "fuzz@http://127.0.0.1:8000", claimed.path);
    if (change.pending) {
      complete_account_switch(claimed.path, state, change);
    } else {
      save_state(claimed.path, state);
    }
    ids.save_if_changed(id_cache_path(claimed.path));
    return "saved";
  } catch (const Error& e) {
    return e.kind();
  } catch (const std::exception& e) {
    return std::string("std::exception ") + e.what();
  }
}

// A progress file's folder made afresh: the progress file and some of its
// companions, each a mutated seed, absent, or (at most one of them, so that
// the outcome can be told apart) a link or a folder in its place. Returns
// what stands in that one's place, e.g. " .journal=link"; empty when none.
std::string lay_out_store(Mutator& mutator, const fs::path& dir,
                          const std::vector<std::string>& jsons,
                          const std::vector<Companion>& parts) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  fs::create_directories(dir);
  const fs::path progress = dir / "p.json";
  testing::write_file(progress, mutator.mutate(jsons[mutator.below(2) ? 0 : 3], jsons));
  const size_t odd_one = mutator.below(2 * parts.size());  // none half of the time
  std::string odd;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Companion& part = parts[i];
    const fs::path path = dir / ("p.json" + std::string(part.suffix));
    if (i == odd_one) {
      const bool link = mutator.below(2) != 0;
      if (link) {
        fs::create_symlink(mutator.below(2) ? progress : dir / "elsewhere", path, ignored);
      } else {
        fs::create_directory(path, ignored);
      }
      odd = " " + std::string(part.suffix) + (link ? "=link" : "=folder");
      continue;
    }
    if (mutator.below(6) == 0) continue;
    const std::string& seed = part.seeds[mutator.below(part.seeds.size())];
    testing::write_file(path, mutator.below(3) ? mutator.mutate(seed, part.seeds) : seed);
  }
  return odd;
}

// The parser takes the text itself, while the two loaders read the same bytes back from path.
std::string json_outcome(const fs::path& path, const std::string& text, int which) {
  try {
    switch (which) {
      case 0:
        parse_json(text);
        return "parsed";
      case 1: {
        RunSettings settings;
        apply_config_file(path.string(), settings);
        return "config accepted";
      }
      default:
        load_state(path);
        return "state loaded";
    }
  } catch (const JsonParseError&) {
    // Caught ahead of Error so that parse failures are counted under their own name.
    return "JsonParseError";
  } catch (const Error& e) {
    return e.kind();
  }
}

struct Seeds {
  std::vector<std::string> photos;
  std::vector<std::string> modern_photos;  // with the standard ones
  std::vector<std::string> jsons;
  std::vector<Companion> companions;
};

// One case of each eight: three standard photos, two photos of every
// format, two JSON texts, one progress file's folder.
std::string one_case(Mutator& mutator, const Seeds& seeds, const fs::path& path,
                     const fs::path& store, int kind) {
  if (kind == 7) {
    const std::string odd = lay_out_store(mutator, store, seeds.jsons, seeds.companions);
    return "store" + odd + " " + store_outcome(store / "p.json");
  }
  const bool json = kind >= 5;
  const bool modern = kind >= 3 && !json;
  const auto& pool = json ? seeds.jsons : modern ? seeds.modern_photos : seeds.photos;
  const std::string bytes = mutator.mutate(pool[mutator.below(pool.size())], pool);
  testing::write_file(path, bytes);
  if (modern) return "photo/all " + photo_outcome(path, PhotoFormats::ALL);
  if (!json) return "photo " + photo_outcome(path);
  const int which = static_cast<int>(mutator.below(3));
  return "json/" + std::to_string(which) + " " + json_outcome(path, bytes, which);
}

void worker(int id, double seconds, const Seeds& seeds, const fs::path& dir, Tally& tally) {
  Mutator mutator{std::mt19937_64(static_cast<uint64_t>(id) * 7919 + std::random_device()())};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const fs::path path = dir / ("case" + std::to_string(id) + ".jpg");
  const fs::path store = dir / ("store" + std::to_string(id));
  for (long n = 0; Clock::now() < end; ++n) {
    const double start = now_seconds();
    case_started[id] = start;
    const std::string outcome = one_case(mutator, seeds, path, store, static_cast<int>(n % 8));
    case_started[id] = 0;
    tally.add(outcome, now_seconds() - start, outcome);
  }
}

long peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in KiB.
  return usage.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  int threads = 4;
  Seeds seeds;
  std::vector<std::string>& photos = seeds.photos;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::clamp(std::atoi(argv[++i]), 1, 64);
    } else {
      photos.push_back(testing::read_file(argv[i]));
    }
  }
  init_image_libraries();
  for (std::string& seed : photo_seeds()) photos.push_back(std::move(seed));
  const fs::path dir =
      fs::temp_directory_path() / ("hostile_input_fuzz." + std::to_string(getpid()));
  fs::create_directories(dir);
  seeds.modern_photos = photos;
  for (std::string& seed : modern_photo_seeds(dir)) seeds.modern_photos.push_back(std::move(seed));
  seeds.jsons = json_seeds();
  seeds.companions = companions();

  Tally tally;
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      for (int id = 0; id < threads; ++id) {
        const double started = case_started[id];
        if (started != 0 && now_seconds() - started > CASE_LIMIT_SECONDS) {
          std::fprintf(stderr, "case of worker %d ran past %.0f s; kept in %s\n", id,
                       CASE_LIMIT_SECONDS, dir.c_str());
          std::abort();
        }
      }
    }
  });
  std::vector<std::thread> pool;
  for (int id = 0; id < threads; ++id) {
    pool.emplace_back(worker, id, seconds, std::cref(seeds), dir, std::ref(tally));
  }
  for (std::thread& t : pool) t.join();
  done = true;
  watchdog.join();
  fs::remove_all(dir);

  long total = 0;
  for (const auto& [outcome, count] : tally.outcomes) total += count;
  std::printf(
      "%ld cases in %.0f s with %d threads, %zu photo seeds (%zu with every format), %zu JSON "
      "seeds, %zu companion files\n",
      total, seconds, threads, photos.size(), seeds.modern_photos.size(), seeds.jsons.size(),
      seeds.companions.size());
  for (const auto& [outcome, count] : tally.outcomes)
    std::printf("  %8ld  %s\n", count, outcome.c_str());
  std::printf("slowest case %.2f s (%s); peak memory %ld MiB\n", tally.slowest,
              tally.slowest_case.c_str(), peak_rss_mib());
  // A leak report at exit ends the process without flushing its streams.
  std::fflush(stdout);
  return 0;
}
