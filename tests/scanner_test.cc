/*
 * Builds small folder trees in temporary folders and checks which files the photo scan hands over,
 * in what order, and with which signatures, tallies and log lines. Trees are filled through
 * make_photo, and scan() collects what iter_photos passes to its callback. Listing order depends
 * on the file system, so tests that care about the selection alone compare sorted names, while the
 * order tests derive their expectation from a raw directory listing. A few tests change
 * process-wide state, the working folder or the captured log.
 */
#include "tarvimo_sync/scanner.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "tarvimo_sync/exclude_patterns.h"
#include "tarvimo_sync/log.h"
#include "tarvimo_sync/photo_identity.h"
#include "tests/support/test_support.h"

namespace tarvimo {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;
using testing::write_file;

// The content is not an image, so these tests rely on the scan judging by name and size alone. The
// default is the smallest size accepted; one byte less is too small.
void make_photo(const fs::path& path, size_t size = MIN_PHOTO_BYTES) {
  write_file(path, std::string(size, 'x'));
}

// Returns the paths in the order they were handed over, duplicates included. It passes no exclude
// patterns, so tests that need them call iter_photos directly.
std::vector<fs::path> scan(const std::vector<std::string>& roots,
                           uintmax_t min_size = MIN_PHOTO_BYTES,
                           PhotoFormats formats = PhotoFormats::STANDARD,
                           ScanTally* tally = nullptr) {
  std::vector<fs::path> found;
  iter_photos(
      roots, [&](const fs::path& path) { found.push_back(path); }, min_size, formats, nullptr,
      tally);
  return found;
}

// Sorts by byte value, so capitals come before small letters: "IMG_5.orf" precedes "img_1.JPG".
// Folders are dropped and duplicates kept.
std::vector<std::string> sorted_names(const std::vector<fs::path>& paths) {
  std::vector<std::string> names;
  for (const auto& path : paths) names.push_back(path.filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PhotoExtension, LowerCasedFromTheLastDotWithSomethingBeforeIt) {
  // The last dot decides, and something other than dots must stand before it: "x..jpg" is a photo,
  // while "..jpg" and "...JPG" are not. "a.jpg.txt" counts as txt.
  const struct {
    const char* name;
    bool photo;
  } cases[] = {
      {"a.jpg", true},         {"B.JPG", true},   {"c.JpEg", true},
      {"d.png", true},         {"e.BMP", true},   {"f.webp", true},
      {"g.tif", true},         {"h.TIFF", true},  {"x..jpg", true},
      {"photo.tar.jpg", true}, {".jpg", false},   {"..jpg", false},
      {"...JPG", false},       {"a.gif", false},  {"a.jpg.txt", false},
      {"jpg", false},          {"a.", false},     {"a", false},
      {"照片.JPG", true},      {"a.jpgx", false}, {"a.heic", false},
      {"a .jpg", true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_photo_extension(c.name), c.photo) << c.name;
}

TEST(PhotoExtension, AllFormatsAddHeifAndJpegXlOnly) {
  // The extension must match as a whole, so "a.heics" fails although it begins like heic, and the
  // rule about bare names such as ".heic" holds for the wider set too.
  const struct {
    const char* name;
    bool standard;
    bool all;
  } cases[] = {
      {"a.jpg", true, true},   {"a.TIFF", true, true},    {"a.heic", false, true},
      {"a.HEIF", false, true}, {"a.Hif", false, true},    {"a.avif", false, true},
      {"a.JXL", false, true},  {".heic", false, false},   {"a.gif", false, false},
      {"a.mov", false, false}, {"a.heics", false, false}, {"a.avifs", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_photo_extension(c.name, PhotoFormats::STANDARD), c.standard) << c.name;
    EXPECT_EQ(has_photo_extension(c.name, PhotoFormats::ALL), c.all) << c.name;
  }
}

TEST(PhotoExtension, AllFormatsAddCameraRawCaseInsensitively) {
  for (const char* raw : RAW_EXTS) {
    // The entries of RAW_EXTS carry their own dot, so plain joining gives a full file name.
    const std::string lower = std::string("IMG_0001") + raw;
    std::string upper = lower;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(has_photo_extension(lower, PhotoFormats::STANDARD)) << lower;
    EXPECT_TRUE(has_photo_extension(lower, PhotoFormats::ALL)) << lower;
    EXPECT_TRUE(has_photo_extension(upper, PhotoFormats::ALL)) << upper;
  }
  EXPECT_FALSE(has_photo_extension(".dng", PhotoFormats::ALL));
  // The wider set is a fixed list, not everything a camera may write: this extension and the
  // sidecar below stay out.
  EXPECT_FALSE(has_photo_extension("a.crw", PhotoFormats::ALL));
  EXPECT_FALSE(has_photo_extension("a.xmp", PhotoFormats::ALL));
}

TEST(IterPhotos, RawBesideAPictureOfTheSameNameIsPairedAway) {
  TempDir dir;
  make_photo(dir / "IMG_1.CR2");
  make_photo(dir / "img_1.JPG");  // pairs with IMG_1.CR2, whatever the case
  make_photo(dir / "IMG_2.NEF");  // alone: taken
  make_photo(dir / "IMG_3.dng");
  make_photo(dir / "IMG_3.heic");  // a HEIC pairs too
  make_photo(dir / "IMG_4.arw");
  make_photo(dir / "IMG_4.png");  // not what a camera writes beside a RAW
  make_photo(dir / "IMG_5.orf");
  make_photo(dir / "IMG_5.jpg", MIN_PHOTO_BYTES - 1);  // too small to be a photo
  make_photo(dir / "other" / "IMG_1.nef");             // another folder: no pair
  ScanTally tally;
  // Ten files go in and seven come out: two RAW files give way to their pictures, and the
  // undersized IMG_5.jpg is dropped. Being too small, it does not pair IMG_5.orf away either.
  EXPECT_EQ(sorted_names(scan({dir.path().string()}, MIN_PHOTO_BYTES, PhotoFormats::ALL, &tally)),
            (std::vector<std::string>{"IMG_1.nef", "IMG_2.NEF", "IMG_3.heic", "IMG_4.arw",
                                      "IMG_4.png", "IMG_5.orf", "img_1.JPG"}));
  // The two are IMG_1.CR2 and IMG_3.dng. The nef in the other folder shares a name with IMG_1 but
  // has no picture beside it.
  EXPECT_EQ(tally.paired_raw, 2);
  EXPECT_EQ(tally.left_out, 0);
}

TEST(IterPhotos, StandardCountsWhatOnlyAllWouldTake) {
  TempDir dir;
  make_photo(dir / "a.jpg");
  make_photo(dir / "A.NEF");  // "all" would pair it away too: not counted
  make_photo(dir / "b.HEIC");
  make_photo(dir / "c.nef");
  make_photo(dir / "d.avif");
  make_photo(dir / "small.dng", MIN_PHOTO_BYTES - 1);
  make_photo(dir / "e.gif");
  make_photo(dir / "sub" / "f.CR3");
  make_photo(dir / ".hidden" / "g.heic");
  ScanTally tally;
  EXPECT_EQ(
      sorted_names(scan({dir.path().string()}, MIN_PHOTO_BYTES, PhotoFormats::STANDARD, &tally)),
      (std::vector<std::string>{"a.jpg"}));
  // The four are b.HEIC, c.nef, d.avif and sub/f.CR3. The undersized dng, the gif and the file in
  // the hidden folder would not be taken under the wider set either, so they are not counted.
  EXPECT_EQ(tally.left_out, 4);
  // A.NEF has a partner but is not tallied as paired, because the standard set does not take RAW
  // files to begin with.
  EXPECT_EQ(tally.paired_raw, 0);
}

TEST(IterPhotos, StandardLeavesTheNewFormatsOutAndAllTakesThemWithTheSameMinimum) {
  TempDir dir;
  make_photo(dir / "a.jpg");
  make_photo(dir / "b.HEIC");
  make_photo(dir / "c.avif");
  make_photo(dir / "d.jxl");
  // One byte short, like h.rw2 below, so the minimum is shown to hold for a HEIF name and for a
  // RAW name.
  make_photo(dir / "e.hif", MIN_PHOTO_BYTES - 1);
  make_photo(dir / "f.heif", MIN_PHOTO_BYTES);
  make_photo(dir / "g.RAF");
  make_photo(dir / "h.rw2", MIN_PHOTO_BYTES - 1);
  EXPECT_EQ(sorted_names(scan({dir.path().string()})), (std::vector<std::string>{"a.jpg"}));
  EXPECT_EQ(sorted_names(scan({dir.path().string()}, MIN_PHOTO_BYTES, PhotoFormats::ALL)),
            (std::vector<std::string>{"a.jpg", "b.HEIC", "c.avif", "d.jxl", "f.heif", "g.RAF"}));
}

TEST(IterPhotos, PhotoNeedsExtensionAndMinimumSize) {
  TempDir dir;
  make_photo(dir / "exact.jpg", MIN_PHOTO_BYTES);
  make_photo(dir / "small.jpg", MIN_PHOTO_BYTES - 1);
  make_photo(dir / "UPPER.JPEG");
  make_photo(dir / ".jpg");
  make_photo(dir / "text.txt");
  make_photo(dir / "Mixed.TiF", 50000);
  write_file(dir / "empty.png", "");
  EXPECT_EQ(sorted_names(scan({dir.path().string()})),
            (std::vector<std::string>{"Mixed.TiF", "UPPER.JPEG", "exact.jpg"}));
  // A minimum of 0 admits even the empty file, while ".jpg" and "text.txt" stay out because the
  // extension test still applies.
  EXPECT_EQ(
      sorted_names(scan({dir.path().string()}, 0)),
      (std::vector<std::string>{"Mixed.TiF", "UPPER.JPEG", "empty.png", "exact.jpg", "small.jpg"}));
}

TEST(IterPhotos, NeverEntersSkippedOrDotFoldersBelowARoot) {
  TempDir dir;
  // Mixed capitals show that the names are compared without regard to case.
  const char* pruned[] = {
      ".git",         "Thumbs",      "THUMBS", "$Recycle.Bin", "System Volume Information",
      "Node_Modules", "__PYCACHE__", "缩略图", ".Thumbnails",  ".tarvimo",
      ".hidden"};
  for (const char* name : pruned) make_photo(dir / name / "inside.jpg");
  // Names that merely begin with a skipped one are entered, so the whole folder name has to match.
  make_photo(dir / "thumbsup" / "kept1.jpg");
  make_photo(dir / "albums" / "thumbs2" / "kept2.jpg");
  // The rule applies at any depth, not just directly below the root.
  make_photo(dir / "albums" / "thumbs" / "pruned_deep.jpg");
  EXPECT_EQ(sorted_names(scan({dir.path().string()})),
            (std::vector<std::string>{"kept1.jpg", "kept2.jpg"}));
}

// What a scan leaves out: the NAS systems' own folders (any case) and the
// user's patterns, one table over one tree.
TEST(IterPhotos, LeavesOutNasFoldersAndTheUsersPatterns) {
  TempDir dir;
  // The kept rows are near misses of the rows left out: the same word without its leading sign, a
  // file instead of a folder, or the same folder name at another level.
  const struct {
    const char* photo;  // below the root
    bool left_out;
  } cases[] = {
      {"@eaDir/a.jpg/SYNOPHOTO_THUMB_XL.jpg", true},
      {"2019/@EADIR/b.jpg/SYNOPHOTO_THUMB_XL.jpg", true},
      {"#recycle/c.jpg", true},
      {"@Recycle/d.jpg", true},
      {"trip/#Snapshot/e.jpg", true},
      {"@sharebin/f.jpg", true},
      {".@__thumb/g.jpg", true},
      {"recycle/kept_h.jpg", false},
      {"eaDir/kept_i.jpg", false},
      {"@eaDir.jpg", false},  // a file of that name is a photo like any other
      {"2019/Private/j.jpg", true},
      {"2019/kept_private.jpg", false},
      {"scans/k.PNG", true},
      {"kept_l.png", false},
      {"drafts/x/y/m.jpg", true},
      {"x/drafts/kept_n.jpg", false},
  };
  for (const auto& c : cases) make_photo(dir / c.photo);
  // A bare name matches at any depth and in any case, but as a whole name, so 2019/Private goes
  // and kept_private.jpg stays. A pattern with a folder needs that folder, so the png at the root
  // is kept. A leading slash ties the pattern to the root: drafts goes with all below it, x/drafts
  // stays.
  const ExcludePatterns exclude({"private", "scans/*.png", "/drafts"});
  std::vector<fs::path> found;
  iter_photos(
      {dir.path().string()}, [&](const fs::path& path) { found.push_back(path); }, MIN_PHOTO_BYTES,
      PhotoFormats::STANDARD, nullptr, nullptr, &exclude);
  for (const auto& c : cases) {
    // Each photo is looked up on its own, so a failure names the row at fault whatever the listing
    // order.
    const bool produced = std::find(found.begin(), found.end(), dir / c.photo) != found.end();
    EXPECT_EQ(produced, !c.left_out) << c.photo;
  }
}

TEST(IterPhotos, PatternsNeverLeaveOutARootItself) {
  TempDir dir;
  make_photo(dir / "private" / "a.jpg");
  make_photo(dir / "b.png");
  // Both patterns match a root given below, one a folder and the other a file, and neither may
  // have an effect there.
  const ExcludePatterns exclude({"private", "*.png"});
  std::vector<fs::path> found;
  iter_photos(
      {(dir / "private").string(), (dir / "b.png").string()},
      [&](const fs::path& path) { found.push_back(path); }, MIN_PHOTO_BYTES, PhotoFormats::STANDARD,
      nullptr, nullptr, &exclude);
  EXPECT_EQ(found, (std::vector<fs::path>{dir / "private" / "a.jpg", dir / "b.png"}));
}

TEST(IterPhotos, RootIsWalkedWhateverItsName) {
  TempDir dir;
  make_photo(dir / "Thumbs" / "a.jpg");
  make_photo(dir / ".hidden" / "b.jpg");
  make_photo(dir / "缩略图" / "c.jpg");
  const auto found =
      scan({(dir / "Thumbs").string(), (dir / ".hidden").string(), (dir / "缩略图").string()});
  // Each root holds one photo, so the positions check that roots are scanned in the order given.
  // The skip rules tested above do not apply to a root's own name.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], dir / "Thumbs" / "a.jpg");
  EXPECT_EQ(found[1], dir / ".hidden" / "b.jpg");
  EXPECT_EQ(found[2], dir / "缩略图" / "c.jpg");
}

// The order in which the file system lists `folder`, read without the
// standard library's iterator.
std::vector<std::string> readdir_order(const fs::path& folder) {
  // The folder must exist and be listable; the test callers pass ones they have just filled.
  std::vector<std::string> names;
  DIR* listing = opendir(folder.c_str());
  while (dirent* entry = readdir(listing)) {
    // The name is copied at once, because the entry may be overwritten by the next readdir call.
    const std::string name = entry->d_name;
    // The raw listing includes the folder itself and its parent. Leaving them in would send the
    // walk that uses this function round in circles.
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(listing);
  return names;
}

TEST(IterPhotos, WalksDepthFirstTopDownInListingOrder) {
  TempDir dir;
  const fs::path root = dir / "root";
  for (int i = 0; i < 12; ++i) make_photo(root / ("top" + std::to_string(i) + ".jpg"));
  for (const char* sub : {"s1", "s2", "s3"}) {
    make_photo(root / sub / "one.jpg");
    make_photo(root / sub / "deeper" / "two.jpg");
    make_photo(root / sub / "deeper" / "deepest" / "three.jpg");
    make_photo(root / sub / "z.jpg");
  }

  // The expected order, built from the raw listing of every folder.
  std::vector<fs::path> expected;
  // Used as a stack: the folder added last is visited next, which makes the walk depth first.
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    const fs::path folder = pending.back();
    pending.pop_back();
    std::vector<fs::path> subfolders;
    for (const auto& name : readdir_order(folder)) {
      if (fs::is_directory(folder / name)) {
        subfolders.push_back(folder / name);
      } else {
        // Files are recorded straight away and subfolders wait, so all files of a folder come
        // before anything beneath it, even when the listing mixes them.
        expected.push_back(folder / name);
      }
    }
    // Pushed in reverse so that the first one listed ends on top. For a listing of s2, s1, s3 the
    // next folder is s2, and its deeper folders come before s1.
    pending.insert(pending.end(), subfolders.rbegin(), subfolders.rend());
  }
  EXPECT_EQ(scan({root.string()}), expected);
  // 12 at the top plus 4 in each of three subfolders. This also keeps the comparison above from
  // passing on two empty lists.
  EXPECT_EQ(expected.size(), 24u);
}

TEST(ScanPhotos, ALargeFolderKeepsListingOrderAndGivesEachPhotoItsOwnSignature) {
  // Enough files that their look-ups are shared between threads.
  TempDir dir;
  const fs::path root = dir / "root";
  // The base time comes from the file system itself, so the times set below are in its own clock.
  const auto start = fs::last_write_time(dir.path());
  for (int i = 0; i < 400; ++i) {
    const std::string stem = "p" + std::to_string(i);
    // Mixes three kinds of name: 5 gives .txt, 7 gives .JPG, 1 gives .jpg, and 35 gives .txt
    // because the first test wins.
    const fs::path path = root / (stem + (i % 5 == 0 ? ".txt" : i % 7 == 0 ? ".JPG" : ".jpg"));
    // Every ninth file is one byte too small. The rest grow by i bytes, so sizes differ between
    // photos as well as times.
    make_photo(path, i % 9 == 0 ? MIN_PHOTO_BYTES - 1 : MIN_PHOTO_BYTES + i);
    // A time of its own: a signature handed to the wrong photo shows.
    fs::last_write_time(path, start - std::chrono::hours(i));
  }
  std::vector<fs::path> expected;
  for (const auto& name : readdir_order(root)) {
    const fs::path path = root / name;
    // The expectation applies the name and size rules one file at a time, in listing order,
    // independently of how the scan shares out its look-ups.
    if (has_photo_extension(name) && fs::file_size(path) >= MIN_PHOTO_BYTES) {
      expected.push_back(path);
    }
  }

  std::vector<ScannedPhoto> found;
  scan_photos({root.string()}, [&](ScannedPhoto&& photo) { found.push_back(std::move(photo)); });
  std::vector<fs::path> paths;
  for (const ScannedPhoto& photo : found) {
    paths.push_back(photo.path);
    // Compared with a signature taken afresh from the same path, so a mix-up between photos cannot
    // pass.
    EXPECT_EQ(photo.sig, signature(photo.path)) << photo.path;
  }
  EXPECT_EQ(paths, expected);
  // The rules leave 284 photos: 400 less 80 .txt files, less 36 others that are too small. The
  // bound guards against a tree that has shrunk until it tests little.
  EXPECT_GT(expected.size(), 200u);
  // The callback without signatures must give the same photos in the same order.
  EXPECT_EQ(scan({root.string()}), expected);
}

TEST(ScanPhotos, AFileRootComesWithItsSignature) {
  TempDir dir;
  // Fails both the extension and the size test, so it comes out just because it is named as a
  // root.
  write_file(dir / "notes.txt", "tiny");
  std::vector<ScannedPhoto> found;
  scan_photos({(dir / "notes.txt").string()},
              [&](ScannedPhoto&& photo) { found.push_back(std::move(photo)); });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, dir / "notes.txt");
  // Two empty optionals compare equal, so without this check a missing signature on both sides
  // would pass.
  ASSERT_TRUE(found[0].sig.has_value());
  EXPECT_EQ(found[0].sig, signature(dir / "notes.txt"));
}

TEST(IterPhotos, RootsInOrderOverlapsTwiceAndFileRootsAsGiven) {
  TempDir dir;
  make_photo(dir / "a" / "one.jpg");
  make_photo(dir / "a" / "b" / "two.jpg");
  // A root that names a file is produced without the extension or size test.
  write_file(dir / "notes.txt", "tiny");
  // The five results are one from a/b, the text file, two from a, and two.jpg named directly.
  // Overlapping roots are not merged, so two.jpg comes three times.
  const auto found = scan({(dir / "a" / "b").string(), (dir / "notes.txt").string(),
                           (dir / "a").string(), (dir / "a" / "b" / "two.jpg").string()});
  const std::vector<fs::path> expected_head = {dir / "a" / "b" / "two.jpg", dir / "notes.txt"};
  ASSERT_EQ(found.size(), 5u);
  EXPECT_EQ(std::vector<fs::path>(found.begin(), found.begin() + 2), expected_head);
  // The third and fourth results both come from root a, and are compared by name without regard to
  // their order.
  EXPECT_EQ(sorted_names({found.begin() + 2, found.begin() + 4}),
            (std::vector<std::string>{"one.jpg", "two.jpg"}));
  EXPECT_EQ(found[4], dir / "a" / "b" / "two.jpg");
}

TEST(IterPhotos, RootsAreMadeAbsoluteAndNormalised) {
  TempDir dir;
  make_photo(dir / "pics" / "a.jpg");
  fs::create_directories(dir / "other");
  // The working folder belongs to the whole process. It is restored before the checks, so a
  // failing ASSERT cannot leave later tests inside a folder that is about to be removed.
  const fs::path saved = fs::current_path();
  fs::current_path(dir.path());
  LogCapture capture;
  const auto relative = scan({"pics"});
  const auto dotted = scan({"./other/../pics/"});
  const auto empty = scan({""});
  // Climbs out of other and ends in a slash; the logged path below has lost both, so the message
  // shows the normalised form.
  const auto missing = scan({"other/../gone/"});
  fs::current_path(saved);

  const std::vector<fs::path> expected = {dir / "pics" / "a.jpg"};
  EXPECT_EQ(relative, expected);
  EXPECT_EQ(dotted, expected);
  EXPECT_EQ(empty, expected) << "an empty root names the working folder";
  EXPECT_TRUE(missing.empty());
  // One line for four scans: the three roots that exist log nothing.
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0], "  [跳过] 目录不存在：" + (dir / "gone").string());
}

TEST(IterPhotos, MissingRootIsLoggedAndTheNextRootStillScanned) {
  TempDir dir;
  make_photo(dir / "there" / "a.jpg");
  LogCapture capture;
  const auto found = scan({(dir / "nowhere").string(), (dir / "there").string(),
                           (dir / "there" / "missing.jpg").string()});
  // The missing roots on either side of the good one neither end the scan nor add a result.
  EXPECT_EQ(found, std::vector<fs::path>{dir / "there" / "a.jpg"});
  // A missing file gets the same message as a missing folder, since nothing on disk tells them
  // apart.
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "  [跳过] 目录不存在：" + (dir / "nowhere").string(),
                "  [跳过] 目录不存在：" + (dir / "there" / "missing.jpg").string()}));
}

TEST(IterPhotos, SymbolicLinksToFoldersBelowARootAreNotFollowed) {
  TempDir dir;
  make_photo(dir / "outside" / "away.jpg");
  make_photo(dir / "root" / "home.jpg");
  make_photo(dir / "root" / "sub" / "nested.jpg");
  fs::create_directory_symlink(dir / "outside", dir / "root" / "link");
  // Points back at an ancestor, so following it would walk the same tree again and again.
  fs::create_directory_symlink(dir / "root", dir / "root" / "sub" / "loop");
  // A folder link with a photo's name is neither entered nor handed over as a photo.
  fs::create_directory_symlink(dir / "outside", dir / "root" / "linked.jpg");
  // A link to a file is treated as the file it points to, while the dangling one below has no
  // target to measure and is dropped.
  fs::create_symlink(dir / "outside" / "away.jpg", dir / "root" / "file_link.jpg");
  fs::create_symlink(dir / "gone.jpg", dir / "root" / "dangling.jpg");

  EXPECT_EQ(sorted_names(scan({(dir / "root").string()})),
            (std::vector<std::string>{"file_link.jpg", "home.jpg", "nested.jpg"}));

  // A root that is itself such a link is walked, and its own links are not.
  fs::create_directory_symlink(dir / "root", dir / "root_link");
  const auto through_link = scan({(dir / "root_link").string()});
  EXPECT_EQ(sorted_names(through_link),
            (std::vector<std::string>{"file_link.jpg", "home.jpg", "nested.jpg"}));
  // The paths keep the spelling of the root as given and are not resolved to the real folder.
  EXPECT_TRUE(std::all_of(through_link.begin(), through_link.end(), [&](const fs::path& p) {
    return p.string().starts_with((dir / "root_link").string() + "/");
  }));
}

TEST(IterPhotos, FolderThatVanishesBeforeItsTurnIsPassedOver) {
  TempDir dir;
  make_photo(dir / "root" / "a.jpg");
  make_photo(dir / "root" / "doomed" / "b.jpg");
  make_photo(dir / "root" / "kept" / "c.jpg");
  std::vector<std::string> found;
  // The root's own files come before its subfolders are listed, so removing
  // one while the first photo is handed over makes it unlistable.
  iter_photos({(dir / "root").string()}, [&](const fs::path& path) {
    found.push_back(path.filename().string());
    // Runs inside the scan, between the root's files and its subfolders, when doomed has already
    // been seen but not yet opened.
    if (path.filename() == "a.jpg") fs::remove_all(dir / "root" / "doomed");
  });
  // The vanished folder raises no error and the walk goes on to the next one, so c.jpg still
  // arrives.
  EXPECT_EQ(found, (std::vector<std::string>{"a.jpg", "c.jpg"}));
}

TEST(IterPhotos, UnlistableFolderIsPassedOverSilently) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop root from listing a folder";
  TempDir dir;
  make_photo(dir / "root" / "locked" / "hidden.jpg");
  make_photo(dir / "root" / "open" / "seen.jpg");
  // Without read permission the folder shows up in its parent's listing but cannot be listed
  // itself.
  fs::permissions(dir / "root" / "locked", fs::perms::none);
  LogCapture capture;
  EXPECT_EQ(sorted_names(scan({(dir / "root").string()})), std::vector<std::string>{"seen.jpg"});
  // Unlike a missing root, which is logged, a folder below a root that cannot be listed adds no
  // line.
  EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace tarvimo
