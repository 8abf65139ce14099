/*
 * Builds the JSON object that is posted for one photo from its classification, metadata and
 * thumbnail. make_photo_record copies the input's fields across and calls semantic_tags for the
 * one member that is itself serialised JSON, so that member reaches the service as a string inside
 * the record.
 */
#include "tarvimo_sync/archive/photo_record.h"

#include <algorithm>
#include <cstring>

#include "tarvimo_sync/text.h"

namespace tarvimo {
namespace {

constexpr size_t SEMANTIC_TAGS_CHARS = 2000;

// Position of a category in CATS; names outside it sort last.
size_t cats_index(const std::string& name) {
  // A name that is not found leaves the iterator at the end, which gives index 8, one past "植物" at
  // 7.
  const auto it = std::find_if(CATS.begin(), CATS.end(), [&](const char* cat) {
    return std::strcmp(cat, name.c_str()) == 0;
  });
  return static_cast<size_t>(it - CATS.begin());
}

}  // namespace

std::string semantic_tags(const ClassResult& classification) {
  Json tags = Json::object();
  tags["conf"] = classification.confidence;
  if (classification.scores && !classification.scores->empty()) {
    Scores ordered = *classification.scores;
    // Names outside CATS all tie at index 8, and the stable sort keeps them in the order they came
    // in. The sort works on a copy because the classification is const.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
      return cats_index(a.first) < cats_index(b.first);
    });
    Json scores = Json::object();
    for (const auto& [name, score] : ordered) scores[name] = score;
    tags["scores"] = std::move(scores);
  }
  // The limit applies to the finished text, counted in characters rather than bytes.
  return cut_chars(dump_compact(tags), SEMANTIC_TAGS_CHARS);
}

Json make_photo_record(const PhotoRecordInput& input) {
  const PhotoMeta& meta = input.meta;
  Json record = Json::object();
  record["local_id"] = input.local_id;
  record["filename"] = input.filename;
  record["auto_category"] = input.classification.category;
  record["thumb_b64"] = input.thumb_b64;
  record["taken_date"] = meta.taken_date;
  record["year"] = meta.year;
  record["month"] = meta.month;
  record["day"] = meta.day;
  record["solar_term"] = solar_term_of(meta.month, meta.day);
  record["camera"] = meta.camera;
  record["gps_lat"] = meta.gps_lat;
  record["gps_lon"] = meta.gps_lon;
  // The input has no value for this member, yet it is set, empty, so that the record keeps its
  // full set of members.
  record["pheno_tags"] = "";
  // "hash" repeats the local id by design, so under identification by name
  // it derives from the name, not from the bytes.
  record["hash"] = input.local_id;
  record["width"] = meta.width;
  record["height"] = meta.height;
  record["size_bytes"] = input.size_bytes;
  record["person_id"] = "";
  record["semantic_tags"] = semantic_tags(input.classification);
  return record;
}

}  // namespace tarvimo
