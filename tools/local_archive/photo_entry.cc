/*
 * Checks a posted photo record and turns it into the entry the store keeps. check_record looks at
 * the types of the required members first, then at their content, and returns the first problem it
 * meets. photo_entry_of relies on that check having passed. The entry keeps the posted text whole
 * and, where it can, points at the thumbnail inside it instead of holding a second copy.
 */
#include "tools/local_archive/photo_entry.h"

#include <openssl/evp.h>

#include <algorithm>

namespace local_archive {

const std::vector<std::string> COLUMNS = {"人像", "风景", "建筑", "纪实",
                                          "生态", "航拍", "夜景", "植物"};

namespace {

const char* const TEXT_MEMBERS[] = {"local_id",   "filename",   "auto_category", "thumb_b64",
                                    "taken_date", "solar_term", "camera",        "pheno_tags",
                                    "hash",       "person_id",  "semantic_tags"};
const char* const INTEGER_MEMBERS[] = {"year", "month", "day", "width", "height", "size_bytes"};
const char* const NUMBER_MEMBERS[] = {"gps_lat", "gps_lon"};

std::string text_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double number_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Takes whole groups of four with at most two "=", at the very end. In "QUI=" fill is 3 and 3 + 2
// is not below 4, so it passes; in "Q===" fill is 1 and 1 + 2 < 4, so it is refused.
bool is_base64(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  const size_t fill = text.find('=');
  if (fill != std::string::npos &&
      (fill + 2 < text.size() || text.find_first_not_of('=', fill) != std::string::npos)) {
    return false;
  }
  // Without "=" fill is npos, and the minimum makes the scan cover the whole text.
  return std::all_of(text.begin(), text.begin() + std::min(fill, text.size()), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  });
}

}  // namespace

std::string decode_base64(std::string_view text) {
  if (text.size() < 4 || text.size() % 4 != 0) return "";
  // Four characters give three bytes: "QUI=" decodes to 3, and the one "=" cuts that to 2.
  std::string bytes(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return "";
  // EVP_DecodeBlock counts the "=" fill as zero bytes.
  bytes.resize(static_cast<size_t>(n) -
               static_cast<size_t>(std::count(text.end() - 2, text.end(), '=')));
  return bytes;
}

std::string check_record(const Json& record) {
  for (const char* key : TEXT_MEMBERS) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::string("参数错误：缺少或无效的 ") + key;
  }
  for (const char* key : INTEGER_MEMBERS) {
    const auto it = record.find(key);
    // A number written as 3.0 is not an integer here and is refused, while the GPS members accept
    // both kinds.
    if (it == record.end() || !it->is_number_integer()) {
      return std::string("参数错误：缺少或无效的 ") + key;
    }
  }
  for (const char* key : NUMBER_MEMBERS) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_number()) return std::string("参数错误：缺少或无效的 ") + key;
  }
  // The types are known to be right by now, so an empty result means an empty value, not a missing
  // one.
  if (text_member(record, "local_id").empty()) return "参数错误：local_id 为空";
  const std::string category = text_member(record, "auto_category");
  if (std::find(COLUMNS.begin(), COLUMNS.end(), category) == COLUMNS.end()) {
    return "参数错误：未知分类 " + category;
  }
  const std::string thumb = text_member(record, "thumb_b64");
  // Every JPEG starts with FF D8 FF, which Base64 writes as "/9j/".
  if (!is_base64(thumb) || thumb.rfind("/9j/", 0) != 0) return "缩略图无效：不是Base64编码的JPEG";
  return "";
}

PhotoEntry photo_entry_of(const Json& record, std::string text) {
  PhotoEntry entry;
  entry.card.local_id = text_member(record, "local_id");
  entry.card.filename = text_member(record, "filename");
  entry.card.category = text_member(record, "auto_category");
  entry.card.taken_date = text_member(record, "taken_date");
  entry.card.solar_term = text_member(record, "solar_term");
  entry.card.camera = text_member(record, "camera");
  entry.card.gps_lat = number_member(record, "gps_lat");
  entry.card.gps_lon = number_member(record, "gps_lon");
  entry.record = std::move(text);
  const auto& thumb = record.at("thumb_b64").get_ref<const std::string&>();
  // Any place where the text appears will do: only its bytes are read back.
  const size_t at = entry.record.find(thumb);
  if (at != std::string::npos) {
    entry.thumb_at = at;
    entry.thumb_length = thumb.size();
  } else {
    // JSON may write the same text with escapes, such as "\/9j\/" for "/9j/". The search then
    // finds nothing, and the decoded bytes are kept instead.
    entry.thumbnail = decode_base64(thumb);
  }
  return entry;
}

}  // namespace local_archive
