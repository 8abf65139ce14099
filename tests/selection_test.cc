/*
 * Checks how select_photos splits a scanned list into photos to upload and photos to skip. The
 * tests write small files to a temporary directory, then pass in JSON items keyed by content_id or
 * name_id through ProgressItems::from_json. A photo is skipped when its item has ok true and a sig
 * equal to the file's present signature; other photos that exist land in work, in scan order. Keys
 * and signatures are computed from the files, so a file has to be written before its item is
 * built.
 */
#include "tarvimo_sync/selection.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tarvimo_sync/photo_identity.h"
#include "tests/support/test_support.h"

namespace tarvimo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

fs::path make_photo(const TempDir& dir, const std::string& name, const std::string& bytes) {
  const fs::path path = dir / name;
  write_file(path, bytes);
  return path;
}

Json synced_item(const std::string& sig, const Json& category) {
  Json item = {{"sig", sig}, {"ok", true}};
  // A null category leaves the key out altogether, which gives the tests an item that was uploaded
  // without any category recorded.
  if (!category.is_null()) item["category"] = category;
  item["name"] = "x.jpg";
  return item;
}

std::vector<fs::path> work_paths(const Selection& selection) {
  std::vector<fs::path> paths;
  for (const auto& item : selection.work) paths.push_back(item.path);
  return paths;
}

TEST(SelectPhotos, AppliesTheSkipRuleAndKeepsScanOrder) {
  TempDir dir;
  const fs::path synced = make_photo(dir, "synced.jpg", "aaaa");
  const fs::path changed = make_photo(dir, "changed.jpg", "bbbb");
  const fs::path failed = make_photo(dir, "failed.jpg", "cccc");
  const fs::path fresh = make_photo(dir, "fresh.jpg", "dddd");
  const fs::path plain = make_photo(dir, "plain.jpg", "eeee");
  const fs::path odd = make_photo(dir, "odd.jpg", "ffff");
  // Never written to disk, yet it gets an item below, so it stands for a photo that went away
  // between the scan and the selection.
  const fs::path vanished = dir / "vanished.jpg";

  Json items = Json::object();
  items[content_id(synced)] = synced_item(*signature(synced), "风景");
  // "4:1" differs from the file's real signature, so ok being true is not enough to skip this
  // photo.
  items[content_id(changed)] = synced_item("4:1", "人像");
  items[content_id(failed)] = {{"sig", *signature(failed)}, {"ok", false}, {"err", "登录态失效"}};
  items[content_id(plain)] = synced_item(*signature(plain), nullptr);
  // A number where a string is expected: the photo must still be skipped, and its category falls
  // back like a missing one.
  items[content_id(odd)] = synced_item(*signature(odd), 5);
  items[content_id(vanished)] = synced_item("4:1", "建筑");

  const std::vector<fs::path> scanned = {fresh, synced, vanished, changed, plain, failed, odd};
  const Selection selection =
      select_photos(scanned, ProgressItems::from_json(items), "content", false);

  // The order is that of scanned, not of the items. The vanished photo is neither work nor
  // skipped, so the two results add up to 6 of the 7 paths.
  EXPECT_EQ(work_paths(selection), (std::vector<fs::path>{fresh, changed, failed}));
  for (const auto& item : selection.work) {
    EXPECT_EQ(item.local_id, content_id(item.path));
    EXPECT_EQ(item.sig, signature(item.path));
  }
  EXPECT_EQ(selection.skipped, 3);
  // One entry per skipped photo in scan order: synced keeps its own category, while plain (no
  // category) and odd (a number) both count under the default.
  EXPECT_EQ(selection.skipped_categories, (std::vector<std::string>{"风景", "纪实", "纪实"}));

  // Forcing ignores matching items, so all six existing photos become work; the vanished one is
  // still left out.
  const Selection forced = select_photos(scanned, ProgressItems::from_json(items), "content", true);
  EXPECT_EQ(work_paths(forced),
            (std::vector<fs::path>{fresh, synced, changed, plain, failed, odd}));
  EXPECT_EQ(forced.skipped, 0);
  EXPECT_TRUE(forced.skipped_categories.empty());
}

TEST(SelectPhotos, ManyPathsKeepOrderAndRepeatsAcrossThreads) {
  TempDir dir;
  std::vector<fs::path> scanned;
  Json items = Json::object();
  for (int i = 0; i < 500; ++i) {
    // Lengths run from 100 to 599 bytes, so no two files have the same content and each photo gets
    // its own content_id.
    const fs::path path = make_photo(dir, "p" + std::to_string(i) + ".jpg",
                                     std::string(100 + i, static_cast<char>('a' + i % 26)));
    scanned.push_back(path);
    if (i % 3 == 0) items[content_id(path)] = synced_item(*signature(path), "夜景");
  }
  scanned.push_back(scanned[1]);  // overlapping roots give a photo twice
  scanned.push_back(scanned[0]);

  const Selection selection =
      select_photos(scanned, ProgressItems::from_json(items), "content", false);
  std::vector<fs::path> expected;
  // The two repeats fit the same rule by their positions: index 500 repeats photo 1 and 500 % 3 is
  // 2, so it is work; index 501 repeats photo 0 and 501 % 3 is 0, so it is skipped.
  for (size_t i = 0; i < scanned.size(); ++i) {
    if (i % 3 != 0) expected.push_back(scanned[i]);
  }
  EXPECT_EQ(work_paths(selection), expected);
  // Multiples of 3 from 0 to 498 make 167 photos, and the repeat of photo 0 makes 168: repeats are
  // counted, not merged.
  EXPECT_EQ(selection.skipped, 168);
  EXPECT_EQ(selection.skipped_categories, std::vector<std::string>(168, "夜景"));
  for (const auto& item : selection.work) ASSERT_EQ(item.local_id, content_id(item.path));
}

TEST(SelectPhotos, NameModeSharesOneItemPerFileName) {
  TempDir dir;
  const fs::path first = make_photo(dir, "a/same.jpg", "one");
  // Four bytes against the first file's three, so the signatures differ although both files share
  // one name_id.
  const fs::path second = make_photo(dir, "b/same.jpg", "two!");
  Json items = Json::object();
  items[name_id(first)] = synced_item(*signature(first), "生态");

  const Selection selection =
      select_photos({first, second}, ProgressItems::from_json(items), "name", false);
  EXPECT_EQ(selection.skipped_categories, std::vector<std::string>{"生态"});
  ASSERT_EQ(selection.work.size(), 1u);
  EXPECT_EQ(selection.work[0].path, second);
  // The id comes from the file name alone, so the second photo carries the first one's id and
  // would update the same item.
  EXPECT_EQ(selection.work[0].local_id, name_id(first));
  EXPECT_EQ(selection.work[0].local_id.size(), 16u);
}

TEST(SelectPhotos, ItemsThatAreNotAnObjectSkipNothing) {
  TempDir dir;
  const fs::path photo = make_photo(dir, "p.jpg", "x");
  for (const Json& items : {Json(), Json::array(), Json::object()}) {
    const Selection selection =
        select_photos({photo}, ProgressItems::from_json(items), "content", false);
    EXPECT_EQ(work_paths(selection), std::vector<fs::path>{photo}) << items.dump();
  }
  EXPECT_TRUE(select_photos({}, ProgressItems(), "content", false).work.empty());
}

}  // namespace
}  // namespace tarvimo
