#include "tools/local_archive/member_page.h"

#include <nlohmann/json.hpp>

namespace local_archive {

const std::vector<std::string> COLUMNS = {"人像", "风景", "建筑", "纪实",
                                          "生态", "航拍", "夜景", "植物"};

namespace {

std::string member_text(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string render_card(const nlohmann::json& record, const std::string& nickname) {
  std::string card = "<figure>";
  // thumb_b64 was checked to be Base64 when it was stored; escaping keeps a
  // damaged file from breaking out of the attribute anyway.
  card += "<img alt=\"" + escape_html(member_text(record, "filename")) +
          "\" src=\"data:image/jpeg;base64," + escape_html(member_text(record, "thumb_b64")) +
          "\">";
  card += "<figcaption><b>" + escape_html(member_text(record, "filename")) + "</b><br>";
  const std::string date = member_text(record, "taken_date");
  card += escape_html(date.empty() ? "日期不详" : date);
  const std::string term = member_text(record, "solar_term");
  if (!term.empty()) card += " · " + escape_html(term);
  const std::string camera = member_text(record, "camera");
  if (!camera.empty()) card += "<br>" + escape_html(camera);
  card += "<br><small>" + escape_html(nickname) + "</small></figcaption></figure>\n";
  return card;
}

}  // namespace

std::string escape_html(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string render_member_page(const std::vector<StoredRecord>& records) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
      "<title>我的影像档案</title><style>"
      "body{font-family:sans-serif;margin:2em}figure{display:inline-block;width:220px;"
      "margin:8px;vertical-align:top}img{max-width:200px;max-height:200px}"
      "</style></head><body>\n<h1>我的影像档案</h1>\n";
  std::vector<nlohmann::json> parsed;
  parsed.reserve(records.size());
  for (const StoredRecord& stored : records) {
    parsed.push_back(nlohmann::json::parse(stored.record, nullptr, false));
  }
  for (const std::string& column : COLUMNS) {
    std::string cards;
    int count = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      if (!parsed[i].is_object() || member_text(parsed[i], "auto_category") != column) continue;
      cards += render_card(parsed[i], records[i].nickname);
      ++count;
    }
    page += "<section><h2>" + escape_html(column) + "（" + std::to_string(count) + "）</h2>\n";
    page += count == 0 ? "<p>暂无照片</p>\n" : cards;
    page += "</section>\n";
  }
  return page + "</body></html>\n";
}

}  // namespace local_archive
