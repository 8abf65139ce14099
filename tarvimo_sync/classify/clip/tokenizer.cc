/*
 * Turns text into the token ids a CLIP text model takes. The constructor builds the byte symbols,
 * loads the vocabulary, and then ranks the merges, which it checks against that vocabulary. encode
 * passes a text through clean and split_words, has append_word add the ids of each word, and then
 * cuts the row and closes it with the end token. encode_batch encodes each text and lays the rows
 * out in one padded rectangle.
 */
#include "tarvimo_sync/classify/clip/tokenizer.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/json_style.h"
#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/text.h"

namespace tarvimo::clip {
namespace {

constexpr std::string_view START_TOKEN = "<|startoftext|>";
constexpr std::string_view END_TOKEN = "<|endoftext|>";
constexpr std::string_view WORD_END = "</w>";
// The contractions that CLIP's pattern keeps as tokens of their own, in
// the pattern's order.
constexpr std::string_view CONTRACTIONS[] = {"'s", "'t", "'re", "'ve", "'m", "'ll", "'d"};

[[noreturn]] void fail(const std::string& detail) {
  throw Error("分词表无效：" + detail, TOKENIZER_ERROR);
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path_to_utf8(path));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string utf8_of(UChar32 c) {
  char buffer[4];
  int32_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, c);
  return std::string(buffer, static_cast<size_t>(length));
}

// GPT-2's reversible map from bytes to printable code points: the printable
// Latin-1 bytes stand for themselves, the others take code points from 256.
std::vector<std::string> make_byte_symbols() {
  std::vector<std::string> symbols(256);
  // Only non-printable bytes advance next, so the order of this loop fixes their symbols. Byte 32
  // follows 32 other such bytes and becomes 256 + 32 = 288. No symbol therefore contains a blank,
  // which leaves it free to separate the halves of a merge.
  int next = 256;
  for (int b = 0; b < 256; ++b) {
    const bool printable =
        (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    symbols[static_cast<size_t>(b)] = utf8_of(printable ? b : next++);
  }
  return symbols;
}

// NFC and lower case. White space needs no collapsing: the pattern below
// drops it, so runs of it split words exactly as one blank does.
std::string clean(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  const std::string valid = replace_invalid_utf8(text);
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(valid);
  // NFC gives equal characters equal bytes: e followed by U+0301 becomes the single é. If ICU
  // reports an error, the text goes on without normalisation.
  if (U_SUCCESS(status)) {
    icu::UnicodeString normalised = nfc->normalize(unicode, status);
    if (U_SUCCESS(status)) unicode = normalised;
  }
  std::string utf8;
  unicode.toUTF8String(utf8);
  return trim(to_lower(utf8));
}

enum class CharClass { kLetter, kNumber, kSpace, kOther };

CharClass classify_char(UChar32 c) {
  if (u_isUWhiteSpace(c)) return CharClass::kSpace;
  const uint32_t mask = U_GET_GC_MASK(c);
  if (mask & U_GC_L_MASK) return CharClass::kLetter;
  if (mask & U_GC_N_MASK) return CharClass::kNumber;
  return CharClass::kOther;
}

// CLIP's pre-tokenisation: <|startoftext|>|<|endoftext|>|'s|'t|'re|'ve|'m|
// 'll|'d|[\p{L}]+|[\p{N}]|[^\s\p{L}\p{N}]+, matched left to right; what no
// alternative matches (white space) is dropped.
std::vector<std::string_view> split_words(std::string_view text) {
  // The views point into text, which must outlive them. The text "it's 42!" gives it, 's, 4, 2 and
  // !.
  std::vector<std::string_view> words;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  auto class_at = [&](int32_t at, int32_t* next) {
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    *next = at;
    return classify_char(c);
  };
  int32_t i = 0;
  while (i < length) {
    const std::string_view rest = text.substr(static_cast<size_t>(i));
    // Length of the special token or contraction at i, 0 for none. These are tried only where a
    // word starts, so in !'s the run of other characters takes !' and leaves s as a word.
    size_t fixed = 0;
    for (const std::string_view special : {START_TOKEN, END_TOKEN}) {
      if (rest.starts_with(special)) fixed = special.size();
    }
    for (const std::string_view contraction : CONTRACTIONS) {
      if (fixed == 0 && rest.starts_with(contraction)) fixed = contraction.size();
    }
    if (fixed > 0) {
      words.push_back(rest.substr(0, fixed));
      i += static_cast<int32_t>(fixed);
      continue;
    }
    int32_t next = 0;
    const CharClass first = class_at(i, &next);
    if (first == CharClass::kSpace) {
      i = next;
      continue;
    }
    int32_t end = next;
    // class_at sets next even when the class differs, so end moves only on a match. Digits stay
    // single.
    if (first != CharClass::kNumber) {
      while (end < length && class_at(end, &next) == first) end = next;
    }
    words.push_back(text.substr(static_cast<size_t>(i), static_cast<size_t>(end - i)));
    i = end;
  }
  return words;
}

}  // namespace

Tokenizer::Tokenizer(const std::filesystem::path& vocab_json,
                     const std::filesystem::path& merges_txt)
    : byte_symbol_(make_byte_symbols()) {
  nlohmann::json vocab;
  try {
    vocab = parse_json_unordered(read_text(vocab_json));
  } catch (const JsonParseError& e) {
    fail(std::string("vocab.json: ") + e.what());
  }
  if (!vocab.is_object()) fail("vocab.json is not a JSON object");
  for (const auto& [token, id] : vocab.items()) {
    if (!id.is_number_unsigned() || id.get<uint64_t>() > std::numeric_limits<int32_t>::max()) {
      fail("bad id of " + token);
    }
    vocab_.emplace(token, id.get<int32_t>());
  }
  const auto start = vocab_.find(std::string(START_TOKEN));
  const auto end = vocab_.find(std::string(END_TOKEN));
  if (start == vocab_.end() || end == vocab_.end()) fail("vocab.json lacks the start or end token");
  start_id_ = start->second;
  end_id_ = end->second;

  std::istringstream merges(read_text(merges_txt));
  std::string line;
  while (std::getline(merges, line)) {
    line = trim(line);
    if (line.empty() || line.starts_with("#version")) continue;
    const size_t blank = line.find(' ');
    if (blank == std::string::npos || blank == 0 ||
        line.find(' ', blank + 1) != std::string::npos) {
      fail("malformed merge " + line);
    }
    // Guarantees that a merged piece has an id; in append_word only an unmerged symbol can then be
    // missing.
    if (!vocab_.contains(line.substr(0, blank) + line.substr(blank + 1)))
      fail("merge without token: " + line);
    // The map's size before insertion is the rank, so the first merge gets 0. A repeated line
    // keeps its first rank and uses up no other.
    merge_rank_.emplace(line, merge_rank_.size());
  }
}

void Tokenizer::append_word(std::string_view word, std::vector<int32_t>& ids) const {
  if (word == START_TOKEN || word == END_TOKEN) {
    ids.push_back(word == START_TOKEN ? start_id_ : end_id_);
    return;
  }
  std::vector<std::string> parts;
  // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed. word
  // must not be empty, as parts.back() follows; split_words yields no empty word.
  for (const char byte : word) parts.push_back(byte_symbol_[static_cast<uint8_t>(byte)]);
  parts.back() += WORD_END;

  // Merge the pair of lowest rank, every occurrence left to right, until
  // no neighbouring pair has a rank.
  for (;;) {
    // With l o at rank 0 and lo w at rank 1 (the w carrying WORD_END), the word low goes from
    // three parts to two, then to one. Each round joins at least one pair, so the loop ends.
    size_t best_rank = std::numeric_limits<size_t>::max();
    std::string best;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      const auto it = merge_rank_.find(parts[i] + ' ' + parts[i + 1]);
      if (it != merge_rank_.end() && it->second < best_rank) {
        best_rank = it->second;
        best = it->first;
      }
    }
    if (best.empty()) break;
    const size_t blank = best.find(' ');
    const std::string_view left = std::string_view(best).substr(0, blank);
    const std::string_view right = std::string_view(best).substr(blank + 1);
    std::vector<std::string> merged;
    for (size_t i = 0; i < parts.size(); ++i) {
      // Skipping the partner keeps it out of a second pair: a a a with the pair a a becomes aa a.
      // Moved-out parts are not read again, as the scan only goes forward.
      if (i + 1 < parts.size() && parts[i] == left && parts[i + 1] == right) {
        merged.push_back(parts[i] + parts[i + 1]);
        ++i;
      } else {
        merged.push_back(std::move(parts[i]));
      }
    }
    parts = std::move(merged);
  }
  for (const auto& part : parts) {
    const auto it = vocab_.find(part);
    // Every byte symbol is in CLIP's vocabulary; a pruned vocabulary maps a
    // missing piece to the end token, the hub tokenizer's unknown token.
    ids.push_back(it == vocab_.end() ? end_id_ : it->second);
  }
}

std::vector<int32_t> Tokenizer::encode(std::string_view text, size_t max_length) const {
  std::vector<int32_t> ids = {start_id_};
  // Named because the words are views into it and must stay valid through the loop.
  const std::string cleaned = clean(text);
  for (const std::string_view word : split_words(cleaned)) append_word(word, ids);
  // Room for the start and end tokens is kept even when max_length is 0 or 1. With max_length 77,
  // a row of 100 ids is cut to 76 before the end token makes 77.
  const size_t limit = std::max<size_t>(max_length, 2);
  if (ids.size() > limit - 1) ids.resize(limit - 1);
  ids.push_back(end_id_);
  return ids;
}

TokenBatch Tokenizer::encode_batch(const std::vector<std::string>& texts, size_t max_length) const {
  std::vector<std::vector<int32_t>> rows;
  TokenBatch batch;
  for (const auto& text : texts) {
    rows.push_back(encode(text, max_length));
    batch.length = std::max(batch.length, rows.back().size());
  }
  batch.count = rows.size();
  // Rows of 3 and 5 ids give length 5 and 10 entries; the second row starts at 5 and the first
  // mask is 1 1 1 0 0. Padding has the same id as the real end token, so only the mask tells them
  // apart.
  batch.ids.assign(batch.count * batch.length, end_id_);
  batch.mask.assign(batch.count * batch.length, 0);
  for (size_t r = 0; r < rows.size(); ++r) {
    std::copy(rows[r].begin(), rows[r].end(),
              batch.ids.begin() + static_cast<ptrdiff_t>(r * batch.length));
    std::fill_n(batch.mask.begin() + static_cast<ptrdiff_t>(r * batch.length), rows[r].size(), 1);
  }
  return batch;
}

}  // namespace tarvimo::clip
