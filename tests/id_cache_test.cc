/*
 * These tests check a store that ties a photo's path and signature to its content id, first as a
 * text file and then as used by the photo selection. A signature is a text of size and time such
 * as "20480:1700000000", and an entry answers only for the signature it was remembered with. The
 * selection tests plant ids that do not match the photo's bytes, so the local_id that comes out
 * shows whether the cache or the file was consulted. The same IdCache goes through successive
 * selections, so what one call learns is there for the next.
 */
#include "tarvimo_sync/id_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tarvimo_sync/json_style.h"
#include "tarvimo_sync/photo_identity.h"
#include "tarvimo_sync/selection.h"
#include "tests/support/test_support.h"

namespace tarvimo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Both ids have the shape that loading accepts, 40 lowercase hex digits, and they differ so that a
// check can tell which entry answered.
const std::string ID_A(40, 'a');
const std::string ID_B = "0123456789abcdef0123456789abcdef01234567";

TEST(IdCache, WritesOneLinePerPathAndReadsItBack) {
  TempDir dir;
  const fs::path file = dir / "state.json.ids";
  IdCache cache;
  cache.remember("/photos/风景 1.jpg", "20480:1700000000", ID_A);
  // Backslash, newline and carriage return would each break the rule of one line per path, so the
  // file must hold them escaped. The negative time in "7:-3" is a legal signature.
  cache.remember("/odd\\name\nwith\rbreaks.jpg", "7:-3", ID_B);
  cache.remember("/photos/风景 1.jpg", "20481:1700000001", ID_B);  // replaced in place
  cache.save_if_changed(file);
  // The replaced path keeps its first place in the file: "/photos" stays ahead of "/odd" although
  // it was remembered again last.
  EXPECT_EQ(read_file(file), "tarvimo-ids 1\n" + ID_B + " 20481:1700000001 /photos/风景 1.jpg\n" +
                                 ID_B + " 7:-3 /odd\\\\name\\nwith\\rbreaks.jpg\n");

  const IdCache loaded = IdCache::load(file);
  EXPECT_EQ(loaded.size(), 2u);
  ASSERT_NE(loaded.find("/photos/风景 1.jpg", "20481:1700000001"), nullptr);
  EXPECT_EQ(*loaded.find("/odd\\name\nwith\rbreaks.jpg", "7:-3"), ID_B);
  EXPECT_EQ(loaded.find("/photos/风景 1.jpg", "20480:1700000000"), nullptr) << "old signature";
  EXPECT_EQ(loaded.find("/photos/other.jpg", "20481:1700000001"), nullptr);
}

TEST(IdCache, WritesNothingWhenNothingChanged) {
  TempDir dir;
  const fs::path file = dir / "ids";
  IdCache().save_if_changed(file);
  EXPECT_FALSE(fs::exists(file));

  IdCache cache;
  cache.remember("/p.jpg", "1:2", ID_A);
  cache.save_if_changed(file);
  IdCache loaded = IdCache::load(file);
  // With the file removed, a needless save would show itself by creating it again.
  fs::remove(file);
  loaded.remember("/p.jpg", "1:2", ID_A);  // what it already knew
  loaded.save_if_changed(file);
  EXPECT_FALSE(fs::exists(file));
}

TEST(IdCache, ADamagedFileCountsAsMissingAsAWhole) {
  // A line that loads under the right header. Nearly every damaged text carries it, so a size of 0
  // shows that one bad line discards the good ones too.
  const std::string good = ID_A + " 1:2 /good.jpg\n";
  const std::vector<std::string> damaged = {
      "",
      "tarvimo-ids 2\n" + good,                             // another format
      "tarvimo-ids 1\n" + good.substr(0, good.size() - 1),  // torn last line
      "tarvimo-ids 1\n" + good + ID_A.substr(1) + " 1:2 /short.jpg\n",
      "tarvimo-ids 1\n" + good + std::string(40, 'A') + " 1:2 /upper.jpg\n",
      "tarvimo-ids 1\n" + good + ID_A + " 1-2 /sig.jpg\n",
      "tarvimo-ids 1\n" + good + ID_A + " :2 /sig.jpg\n",
      "tarvimo-ids 1\n" + good + ID_A + " 1:2 \n",  // no path
      "tarvimo-ids 1\n" + good + ID_A + " 1:2 /bad\\escape.jpg\n",
      "tarvimo-ids 1\n" + good + ID_A + " 1:2 /raw\rreturn.jpg\n",
      "tarvimo-ids 1\n" + good + good,  // one path twice
      "tarvimo-ids 1\n" + good + "\n",
  };
  TempDir dir;
  for (const auto& text : damaged) {
    write_file(dir / "ids", text);
    const IdCache cache = IdCache::load(dir / "ids");
    EXPECT_EQ(cache.size(), 0u) << text;
    EXPECT_EQ(cache.find("/good.jpg", "1:2"), nullptr) << text;
  }
  // The counter-check: the good line alone is accepted, so the refusals above come from the
  // damage.
  write_file(dir / "ids", "tarvimo-ids 1\n" + good);
  EXPECT_NE(IdCache::load(dir / "ids").find("/good.jpg", "1:2"), nullptr);

  fs::create_directory(dir / "folder");  // unreadable as a file: no cache, no error
  EXPECT_EQ(IdCache::load(dir / "folder").size(), 0u);
  EXPECT_EQ(IdCache::load(dir / "missing").size(), 0u);
}

// The selection with the cache.

Json synced_item(const std::string& sig) {
  // A progress item of a photo that was uploaded under `sig`. Stored under the photo's id, it
  // makes the selection skip the photo while its signature is still the same.
  return {{"sig", sig}, {"ok", true}, {"category", "风景"}, {"name", "x.jpg"}};
}

fs::path make_photo(const TempDir& dir, const std::string& name, const std::string& bytes) {
  const fs::path path = dir / name;
  write_file(path, bytes);
  return path;
}

void expect_same(const Selection& a, const Selection& b) {
  // The ASSERT leaves only this helper, before the loop could index past the end of the shorter
  // list; the calling test goes on.
  ASSERT_EQ(a.work.size(), b.work.size());
  for (size_t i = 0; i < a.work.size(); ++i) {
    EXPECT_EQ(a.work[i].path, b.work[i].path);
    EXPECT_EQ(a.work[i].local_id, b.work[i].local_id);
    EXPECT_EQ(a.work[i].sig, b.work[i].sig);
  }
  EXPECT_EQ(a.skipped, b.skipped);
  EXPECT_EQ(a.skipped_categories, b.skipped_categories);
}

TEST(SelectionWithIdCache, SelectsWhatTheSelectionWithoutItSelects) {
  TempDir dir;
  std::vector<fs::path> scanned;
  Json items = Json::object();
  for (int i = 0; i < 300; ++i) {
    // Length repeats every 7 photos and letter every 26, so contents repeat every 182: p0 and p182
    // are both 100 times 'a'. That gives 118 pairs of copies among the 300.
    const fs::path path = make_photo(dir, "p" + std::to_string(i) + ".jpg",
                                     std::string(100 + i % 7, static_cast<char>('a' + i % 26)));
    scanned.push_back(path);
    // Byte-identical copies share an id; some are synced, some changed, some failed.
    if (i % 3 == 0) items[content_id(path)] = synced_item(*signature(path));
    // Later assignments win: photo 15 is first entered as synced and then as changed, and photo 0
    // ends as failed. No photo here is one byte long, so "1:1" matches none of their signatures.
    if (i % 5 == 0) items[content_id(path)] = synced_item("1:1");
    if (i % 11 == 0) items[content_id(path)] = {{"sig", *signature(path)}, {"ok", false}};
  }
  // A path listed twice and one that does not exist must be handled alike with and without the
  // cache.
  scanned.push_back(scanned[4]);
  scanned.push_back(dir / "vanished.jpg");

  // The yardstick, made without a cache. The first run below starts with an empty cache and fills
  // it, the second finds it full.
  const Selection plain = select_photos(scanned, ProgressItems::from_json(items), "content", false);
  IdCache cache;
  expect_same(
      select_photos(scanned, ProgressItems::from_json(items), "content", false, nullptr, &cache),
      plain);
  EXPECT_EQ(cache.size(), 300u) << "every readable photo, once";
  expect_same(
      select_photos(scanned, ProgressItems::from_json(items), "content", false, nullptr, &cache),
      plain);
  expect_same(
      select_photos(scanned, ProgressItems::from_json(items), "content", true, nullptr, &cache),
      select_photos(scanned, ProgressItems::from_json(items), "content", true));
}

TEST(SelectionWithIdCache, TrustsTheSignatureUnlessForced) {
  TempDir dir;
  const fs::path photo = make_photo(dir, "p.jpg", "original bytes");
  const std::string sig = *signature(photo);
  IdCache cache;
  // A planted id that is not the hash of the bytes: seeing it in the selection proves that the
  // cache answered and the file was not read.
  cache.remember(photo, sig, ID_A);

  // Replaced by other bytes of the same size and time: the cache cannot tell.
  write_file(photo, "replaced bytes");
  fs::last_write_time(photo, fs::last_write_time(photo));
  ASSERT_EQ(signature(photo), sig) << "the test needs the same second";
  EXPECT_EQ(select_photos({photo}, ProgressItems(), "content", false, nullptr, &cache)
                .work.at(0)
                .local_id,
            ID_A);
  // "force" reads the photo, and the cache learns what it read.
  EXPECT_EQ(
      select_photos({photo}, ProgressItems(), "content", true, nullptr, &cache).work.at(0).local_id,
      content_id(photo));
  // The forced read has replaced the planted id under the same signature.
  EXPECT_EQ(*cache.find(photo, sig), content_id(photo));
  // Ids by name never come from the cache.
  cache.remember(photo, sig, ID_B);
  EXPECT_EQ(
      select_photos({photo}, ProgressItems(), "name", false, nullptr, &cache).work.at(0).local_id,
      name_id(photo));
}

TEST(SelectionWithIdCache, ATouchedPhotoIsReadAgain) {
  TempDir dir;
  const fs::path photo = make_photo(dir, "p.jpg", "first version");
  IdCache cache;
  Json items = Json::object();
  const std::string first_id =
      select_photos({photo}, ProgressItems::from_json(items), "content", false, nullptr, &cache)
          .work.at(0)
          .local_id;
  // Recorded as synced under the first content's id, so the photo would be skipped if the old id
  // were still used.
  items[first_id] = synced_item(*signature(photo));

  // Same size, a new time.
  write_file(photo, "other version");
  // Both texts are 13 bytes long, so only the time can change the signature; a full hour makes
  // sure that it does.
  fs::last_write_time(photo, fs::last_write_time(photo) + std::chrono::hours(1));
  const Selection again =
      select_photos({photo}, ProgressItems::from_json(items), "content", false, nullptr, &cache);
  ASSERT_EQ(again.work.size(), 1u);
  EXPECT_EQ(again.work[0].local_id, content_id(photo));
  EXPECT_NE(again.work[0].local_id, first_id);
  EXPECT_EQ(*cache.find(photo, *signature(photo)), content_id(photo));
}

TEST(SelectionWithIdCache, APhotoThatCannotBeReadIsNotRemembered) {
  TempDir dir;
  // A folder has a size and a time but no bytes to read, even for root.
  const fs::path unreadable = dir / "p.jpg";
  fs::create_directory(unreadable);
  IdCache cache;
  const Selection selection =
      select_photos({unreadable}, ProgressItems(), "content", false, nullptr, &cache);
  // The fallback id is the hash of the path. Kept in the cache, it would later pass for a content
  // id.
  EXPECT_EQ(selection.work.at(0).local_id, sha1_hex(unreadable.string()));  // tied to its place
  EXPECT_EQ(cache.size(), 0u);
}

// The scan looks a photo up before the selection does; what happens to the
// photo in between must not fool the selection or the cache.
TEST(SelectionOfScannedPhotos, APhotoChangedSinceTheScanIsReadAndNotRemembered) {
  TempDir dir;
  const fs::path photo = make_photo(dir, "p.jpg", "bytes as they are now");
  const std::string now = *signature(photo);
  // The photo is 21 bytes long, so a signature that starts with 5 cannot be its present one.
  const std::string at_scan = "5:1700000000";
  ASSERT_NE(now, at_scan);
  IdCache cache;
  cache.remember(photo, now, ID_A);  // would be taken if the selection looked the photo up itself

  Json items = Json::object();
  // The item matches the true content id and the scan's signature, so comparing with the scan's
  // signature alone would wrongly skip the photo.
  items[content_id(photo)] = synced_item(at_scan);
  const Selection selection = select_scanned({{photo, at_scan}}, ProgressItems::from_json(items),
                                             "content", false, nullptr, &cache);
  ASSERT_EQ(selection.work.size(), 1u) << "synced under the scan's signature, changed since";
  EXPECT_EQ(selection.work[0].local_id, content_id(photo));
  EXPECT_EQ(selection.work[0].sig, now);
  // Its bytes may be either version's, so the id is not remembered.
  EXPECT_EQ(*cache.find(photo, now), ID_A);
  EXPECT_EQ(cache.find(photo, at_scan), nullptr);
}

TEST(SelectionOfScannedPhotos, TheScansSignatureFindsTheCachedIdAndTheSkipRule) {
  TempDir dir;
  const fs::path photo = make_photo(dir, "p.jpg", "bytes");
  const std::string at_scan = "5:1700000000";
  IdCache cache;
  cache.remember(photo, at_scan, ID_B);
  Json items = Json::object();
  // The item sits under the planted id, so the photo is skipped only if the scan's signature
  // serves both the cache lookup and the comparison with the item.
  items[ID_B] = synced_item(at_scan);
  const Selection skipped = select_scanned({{photo, at_scan}}, ProgressItems::from_json(items),
                                           "content", false, nullptr, &cache);
  EXPECT_EQ(skipped.skipped, 1);
  EXPECT_TRUE(skipped.work.empty());

  // Without a signature from the scan, the selection looks the photo up.
  const Selection looked_up = select_scanned(
      {{photo, std::nullopt}}, ProgressItems::from_json(items), "content", false, nullptr, &cache);
  // The cache knows the photo only under the scan's signature. The one looked up now misses, so
  // the bytes are read and ID_B does not appear.
  ASSERT_EQ(looked_up.work.size(), 1u);
  EXPECT_EQ(looked_up.work[0].sig, signature(photo));
  EXPECT_EQ(looked_up.work[0].local_id, content_id(photo));

  // Ids by name take the scan's signature as they are.
  const Selection by_name =
      select_scanned({{photo, at_scan}}, ProgressItems(), "name", false, nullptr, &cache);
  ASSERT_EQ(by_name.work.size(), 1u);
  EXPECT_EQ(by_name.work[0].sig, at_scan);
  EXPECT_EQ(by_name.work[0].local_id, name_id(photo));
}

TEST(SelectionOfScannedPhotos, APhotoGoneSinceTheScanIsDropped) {
  TempDir dir;
  IdCache cache;
  const Selection selection = select_scanned({{dir / "gone.jpg", "20480:1700000000"}},
                                             ProgressItems(), "content", false, nullptr, &cache);
  // A missing photo counts neither as work nor as skipped, unlike one that exists but cannot be
  // read, which stays in the work under an id made from its path.
  EXPECT_TRUE(selection.work.empty());
  EXPECT_EQ(selection.skipped, 0);
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace tarvimo
