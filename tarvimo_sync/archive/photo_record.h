// The photo record: the JSON object of 19 members posted for one photo, and
// its semantic-tags text. Pure functions of their input; thread-safe.
#pragma once

#include <string>

#include "tarvimo_sync/analysis/photo_meta.h"
#include "tarvimo_sync/classify/categories.h"
#include "tarvimo_sync/json_style.h"

namespace tarvimo {

struct PhotoRecordInput {
  std::string local_id;
  std::string filename;  // base name of the path, UTF-8
  ClassResult classification;
  std::string thumb_b64;
  PhotoMeta meta;
  long long size_bytes = 0;
};

// The 19 members in their order; serialise with dump_compact(). The solar
// term comes from solar_term_of, which throws std::invalid_argument for a
// month outside 0..12.
Json make_photo_record(const PhotoRecordInput& input);

// {"conf": c} or {"conf": c, "scores": {...}}, cut to 2,000 characters.
std::string semantic_tags(const ClassResult& classification);

}  // namespace tarvimo
