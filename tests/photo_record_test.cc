/*
 * Checks the JSON record made from a photo's data, partly as exact text and partly member by
 * member. The tests of whole records start from one plain input and change only what they are
 * about, while the others call semantic_tags directly. Its result is JSON text stored inside the
 * record as a string, so its quotes appear escaped in the body.
 */
#include "tarvimo_sync/archive/photo_record.h"

#include <gtest/gtest.h>

#include "tarvimo_sync/text.h"

namespace tarvimo {
namespace {

// A photo without EXIF: its date comes from the modification time, no
// camera, no position, classified by its folder's name.
PhotoRecordInput plain_photo() {
  PhotoRecordInput input;
  input.local_id = "9f86d081884c7d65";
  input.filename = "旅行 照片.JPG";
  // Without scores the tags hold only the confidence.
  input.classification = ClassResult{"风景", 0.6, std::nullopt};
  input.thumb_b64 = "/9j/4AAQ";
  // The date text and its three numbers are separate members, so a test that changes one must
  // change the others as well.
  input.meta.taken_date = "2021-07-15";
  input.meta.year = 2021;
  input.meta.month = 7;
  input.meta.day = 15;
  input.meta.width = 640;
  input.meta.height = 480;
  input.size_bytes = 2048;
  return input;
}

TEST(PhotoRecord, BodyOfAPhotoWithoutExif) {
  EXPECT_EQ(dump_compact(make_photo_record(plain_photo())),
            R"({"local_id": "9f86d081884c7d65", "filename": "旅行 照片.JPG", )"
            R"("auto_category": "风景", "thumb_b64": "/9j/4AAQ", "taken_date": "2021-07-15", )"
            R"("year": 2021, "month": 7, "day": 15, "solar_term": "小暑", "camera": "", )"
            R"("gps_lat": 0.0, "gps_lon": 0.0, "pheno_tags": "", "hash": "9f86d081884c7d65", )"
            R"("width": 640, "height": 480, "size_bytes": 2048, "person_id": "", )"
            R"("semantic_tags": "{\"conf\": 0.6}"})");
}

TEST(PhotoRecord, BodyOfASemanticallyClassifiedSidewaysPhoto) {
  PhotoRecordInput input = plain_photo();
  input.local_id = "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12";
  // A quote and a backslash, and the tab in the camera below, must come out escaped in the body.
  input.filename = "a\"b\\c.jpg";
  input.meta.camera = "Canon\tEOS R5";
  input.meta.gps_lat = 31.230416;
  // Small numbers are printed with an exponent, here as -5e-05.
  input.meta.gps_lon = -0.00005;
  input.meta.width = 6000;
  input.meta.height = 4000;
  // Larger than 32 bits can hold, so a narrower integer on the way would change it.
  input.size_bytes = 12345678901LL;
  // Given out of order: the record lists the scores in the categories' order.
  input.classification = ClassResult{"人像", 1.0,
                                     Scores{{"植物", 0.0},
                                            {"风景", 0.125},
                                            {"人像", 0.75},
                                            {"建筑", 1e-05},
                                            {"纪实", 0.1},
                                            {"生态", 0.0},
                                            {"航拍", 0.02499},
                                            {"夜景", 0.00001}}};
  // In these raw strings a backslash is a real character of the body: the tags are JSON inside a
  // JSON string, so their quotes carry one.
  EXPECT_EQ(
      dump_compact(make_photo_record(input)),
      R"({"local_id": "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12", "filename": "a\"b\\c.jpg", )"
      R"("auto_category": "人像", "thumb_b64": "/9j/4AAQ", "taken_date": "2021-07-15", )"
      R"("year": 2021, "month": 7, "day": 15, "solar_term": "小暑", "camera": "Canon\tEOS R5", )"
      R"("gps_lat": 31.230416, "gps_lon": -5e-05, "pheno_tags": "", )"
      R"("hash": "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12", "width": 6000, "height": 4000, )"
      R"("size_bytes": 12345678901, "person_id": "", "semantic_tags": "{\"conf\": 1.0, )"
      R"(\"scores\": {\"人像\": 0.75, \"风景\": 0.125, \"建筑\": 1e-05, \"纪实\": 0.1, )"
      R"(\"生态\": 0.0, \"航拍\": 0.02499, \"夜景\": 1e-05, \"植物\": 0.0}}"})");
}

TEST(PhotoRecord, NoDateMeansZerosAndNoSolarTerm) {
  PhotoRecordInput input = plain_photo();
  // Resets the picture size along with the date, which is why width and height are expected to be
  // 0 too.
  input.meta = PhotoMeta{};
  const Json record = make_photo_record(input);
  EXPECT_EQ(record["taken_date"], "");
  EXPECT_EQ(record["solar_term"], "");
  for (const char* key : {"year", "month", "day", "width", "height"}) {
    // These zeros must be printed as 0, unlike the 0.0 of a coordinate, so the type is checked
    // besides the value.
    EXPECT_TRUE(record[key].is_number_integer()) << key;
    EXPECT_EQ(record[key], 0) << key;
  }
  const std::string body = dump_compact(record);
  EXPECT_NE(body.find(R"("year": 0, "month": 0, "day": 0, "solar_term": "")"), std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("width": 0, "height": 0)"), std::string::npos) << body;
}

TEST(PhotoRecord, SemanticTagsTable) {
  struct Case {
    ClassResult classification;
    std::string tags;
  };
  // An empty list of scores is left out just like a missing one. Whole numbers keep their ".0",
  // and a third is printed with the shortest digits that give the same double back.
  const std::vector<Case> cases = {
      {{"纪实", 0.0, std::nullopt}, R"({"conf": 0.0})"},
      {{"纪实", 1.0, std::nullopt}, R"({"conf": 1.0})"},
      {{"风景", 0.6, Scores{}}, R"({"conf": 0.6})"},
      {{"夜景", 0.33333333333333331, Scores{{"夜景", 0.5}}},
       R"({"conf": 0.3333333333333333, "scores": {"夜景": 0.5}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(semantic_tags(c.classification), c.tags);
}

TEST(PhotoRecord, SemanticTagsAreCutToTwoThousandCharacters) {
  // Only an unexpected score name could make the text that long; the cut
  // counts characters, so a Chinese name is cut between characters, never
  // inside one.
  std::string long_name;
  // 3000 characters pass the limit by themselves, whatever text comes before the name.
  for (int i = 0; i < 3000; ++i) long_name += "长";
  const ClassResult classification{"人像", 0.5, Scores{{"人像", 0.5}, {long_name, 0.5}}};
  const std::string tags = semantic_tags(classification);
  EXPECT_TRUE(is_valid_utf8(tags));
  // Together the two cuts fix the length at exactly 2000 characters: cutting to 2000 changes
  // nothing, cutting to 1999 does.
  EXPECT_EQ(cut_chars(tags, 2000), tags);
  EXPECT_NE(cut_chars(tags, 1999), tags);
  // The known category comes first and the unexpected name after it, so the cut falls within the
  // long name.
  const std::string prefix = R"({"conf": 0.5, "scores": {"人像": 0.5, ")";
  EXPECT_TRUE(tags.starts_with(prefix + "长长")) << tags.substr(0, 80);
}

TEST(PhotoRecord, HashRepeatsTheLocalIdAndFixedMembersStayEmpty) {
  PhotoRecordInput input = plain_photo();
  input.local_id = "0000000000000001";
  const Json record = make_photo_record(input);
  // A member added or removed must be reflected here and in the full bodies above.
  ASSERT_EQ(record.size(), 19u);
  EXPECT_EQ(record["hash"], record["local_id"]);
  EXPECT_EQ(record["pheno_tags"], "");
  EXPECT_EQ(record["person_id"], "");
}

}  // namespace
}  // namespace tarvimo
