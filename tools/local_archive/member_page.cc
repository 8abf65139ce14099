/*
 * Builds the login page and the photo gallery as complete HTML strings, without touching the
 * store. The gallery is put together from the inside out: cards go into sections, and sections
 * follow a header with one link per entry of COLUMNS. One flag, one_category, switches both the
 * links and the sections between an overview of categories and a paged view. Text from members and
 * photos passes through escape_html() wherever it enters the markup.
 */
#include "tools/local_archive/member_page.h"

#include <cstdio>

#include "tools/local_archive/photo_entry.h"

namespace local_archive {
namespace {

const char* const TITLE = "我的影像档案";
const char* const STYLE =
    "<style>"
    "body{font-family:'Noto Sans CJK SC',sans-serif;margin:0;background:#f4f1ea;color:#222}"
    "header{background:#2e3b33;color:#fff;padding:14px 28px;display:flex;align-items:center;"
    "gap:24px;flex-wrap:wrap}header h1{font-size:22px;margin:0}header form{margin-left:auto}"
    "nav a{color:#dfe8d8;margin-right:14px;text-decoration:none}nav b{color:#fff}"
    "main{padding:8px 28px}h2{border-bottom:2px solid #c9bfa5;padding-bottom:4px}"
    ".g{display:flex;flex-wrap:wrap;gap:14px}"
    "figure{margin:0;width:200px;background:#fff;border-radius:6px;overflow:hidden;"
    "box-shadow:0 1px 3px #0003}"
    "figure img{display:block;width:200px;height:150px;object-fit:cover;background:#ddd}"
    "figcaption{padding:6px 8px;font-size:13px;line-height:1.5}"
    ".pager{margin:12px 0}.pager a{margin-right:12px}"
    ".login{max-width:320px;margin:80px auto;background:#fff;padding:24px 28px;"
    "border-radius:8px;box-shadow:0 1px 4px #0003}.login input{width:100%;padding:6px;"
    "margin:4px 0 12px;box-sizing:border-box}.err{color:#b00}"
    "</style>";

// Leaves the body element open; each page function appends the closing tags itself.
std::string head(const std::string& title) {
  return "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width\"><title>" +
         escape_html(title) + "</title>" + STYLE + "</head><body>\n";
}

// Fixed notation keeps exponents out of the map link: 0.00001 becomes "0.000010", where a shortest
// form could give "1e-05".
std::string coordinate(double degrees) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", degrees);
  return text;
}

std::string render_card(const PhotoCard& card) {
  // The id is escaped for the URL first and for the attribute second. An id "a/b" becomes "a%2Fb"
  // and so stays a single path segment.
  std::string html = "<figure><img src=\"/member/thumb/" + escape_html(escape_url(card.local_id)) +
                     "\" alt=\"" + escape_html(card.filename) + "\" title=\"" +
                     escape_html(card.filename) + "\" loading=\"lazy\"><figcaption>";
  html += card.taken_date.empty() ? "日期不详" : escape_html(card.taken_date);
  if (!card.solar_term.empty()) html += " · " + escape_html(card.solar_term);
  if (!card.camera.empty()) html += "<br>" + escape_html(card.camera);
  // Only both values at exactly 0.0 mean no position, so a photo on the equator with another
  // longitude still gets its link.
  if (card.gps_lat != 0.0 || card.gps_lon != 0.0) {
    const std::string lat = coordinate(card.gps_lat), lon = coordinate(card.gps_lon);
    html += "<br><a href=\"https://www.openstreetmap.org/?mlat=" + lat + "&amp;mlon=" + lon +
            "#map=15/" + lat + "/" + lon + "\">地图</a>";
  }
  return html + "</figcaption></figure>\n";
}

// The result is already escaped for an href attribute, hence "&amp;"; passing it through
// escape_html() again would break the link. The category travels as its index in COLUMNS, so
// reordering that list changes what existing links show.
std::string category_link(int index, int page) {
  return "/member?cat=" + std::to_string(index) + "&amp;page=" + std::to_string(page);
}

// Rounds up: PAGE_SIZE photos fill 1 page and one more makes 2. An empty category still counts as
// 1 page, so the pager reads 1 / 1.
int page_count(int count) { return count == 0 ? 1 : (count + PAGE_SIZE - 1) / PAGE_SIZE; }

std::string render_pager(const GallerySection& section) {
  const int pages = page_count(section.count);
  std::string html = "<p class=\"pager\">";
  // Pages count from 1, so the first page has no link back and the last none forward.
  if (section.page > 1) {
    html += "<a href=\"" + category_link(section.index, section.page - 1) + "\">上一页</a>";
  }
  html += "第 " + std::to_string(section.page) + " / " + std::to_string(pages) + " 页";
  if (section.page < pages) {
    html += " <a href=\"" + category_link(section.index, section.page + 1) + "\">下一页</a>";
  }
  return html + " <a href=\"/member\">返回全部栏目</a></p>\n";
}

std::string render_section(const GallerySection& section, bool one_category) {
  // The index is not checked here; the caller must pass one that lies within COLUMNS.
  const std::string& name = COLUMNS[section.index];
  std::string html = "<section id=\"c" + std::to_string(section.index) + "\"><h2>" +
                     escape_html(name) + "（" + std::to_string(section.count) + "）</h2>\n";
  if (one_category) html += render_pager(section);
  // An empty section ends here, so in the one-category view it has the pager above but not the
  // second one below.
  if (section.cards.empty()) return html + "<p>暂无照片</p></section>\n";
  html += "<div class=\"g\">\n";
  for (const PhotoCard& card : section.cards) html += render_card(card);
  html += "</div>\n";
  if (one_category) {
    html += render_pager(section);
  } else if (section.count > static_cast<int>(section.cards.size())) {
    // Reached only in the overview, when the section holds more photos than the cards it was
    // given: 30 photos with 12 cards get the link, 12 with 12 do not.
    html += "<p class=\"pager\"><a href=\"" + category_link(section.index, 2) + "\">查看全部 " +
            std::to_string(section.count) + " 张</a></p>\n";
  }
  return html + "</section>\n";
}

}  // namespace

// Works in one pass, so the "&" of an inserted entity is not escaped again: "<&" becomes
// "&lt;&amp;". Both quote characters are covered, which makes the result fit for attribute values
// as well as text. Bytes of multi-byte UTF-8 characters never equal these five and pass unchanged.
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

std::string escape_url(const std::string& text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would give a negative index into digits. The UTF-8 bytes C3
  // A9 of "é" come out as "%C3%A9".
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string render_login_page(const std::string& error, const std::string& username) {
  // One operand must be a std::string, since two character pointers cannot be added.
  std::string html = head(std::string("登录 · ") + TITLE);
  html += "<form class=\"login\" method=\"post\" action=\"/member/login\"><h1>";
  html += TITLE;
  html += "</h1>\n";
  // An empty error leaves the paragraph out. The user name is filled in again below, while the
  // password has to be typed anew.
  if (!error.empty()) html += "<p class=\"err\">" + escape_html(error) + "</p>\n";
  html +=
      "<label>用户名<input name=\"username\" autocomplete=\"username\" maxlength=\"64\" "
      "required value=\"" +
      escape_html(username) +
      "\"></label>\n<label>密码<input name=\"password\" type=\"password\" "
      "autocomplete=\"current-password\" required></label>\n"
      "<button type=\"submit\">登录</button></form>\n</body></html>\n";
  return html;
}

// Expects counts to hold one number per entry of COLUMNS, in the same order; counts[i] is read
// without a check.
std::string render_gallery(const Member& member, const std::vector<int>& counts,
                           const std::vector<GallerySection>& sections, bool one_category) {
  std::string html = head(TITLE);
  html += "<header><h1>";
  html += TITLE;
  html += "</h1><span>" + escape_html(member.nickname) + "</span><nav>";
  for (size_t i = 0; i < COLUMNS.size(); ++i) {
    // In the overview "#c2" jumps to the section that render_section() gave the id "c2"; in the
    // one-category view the link requests that category's first page instead.
    const std::string target =
        one_category ? category_link(static_cast<int>(i), 1) : "#c" + std::to_string(i);
    html += "<a href=\"" + target + "\">" + escape_html(COLUMNS[i]) + " <b>" +
            std::to_string(counts[i]) + "</b></a>";
  }
  // Logging out is a POST form rather than a link, so that a browser fetching links ahead does not
  // end the session.
  html +=
      "</nav><form method=\"post\" action=\"/member/logout\"><button type=\"submit\">退出登录"
      "</button></form></header>\n<main>\n";
  for (const GallerySection& section : sections) html += render_section(section, one_category);
  return html + "</main></body></html>\n";
}

}  // namespace local_archive
