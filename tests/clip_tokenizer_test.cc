// The CLIP tokenizer against the real vocabulary, built in a temporary
// folder from the byte-pair merges in tests/fixtures/clip as the hub derives
// its files, and against the tiny fixture vocabulary, whose expected ids
// come from an independent implementation (tests/make_clip_fixture.py).
#include "tarvimo_sync/classify/clip/tokenizer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "tarvimo_sync/classify/clip/zero_shot.h"
#include "tarvimo_sync/errors.h"
#include "tests/support/test_support.h"

namespace tarvimo::clip {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The limit counts the start and end tokens, so at most 75 pieces of text fit between them.
constexpr size_t CONTEXT = 77;
// Follows from the order in which RealVocabulary hands out ids: 256 + 256 + 48,894 entries take 0
// to 49,405, and the start and end tokens take the next two.
constexpr int32_t START = 49406;
constexpr int32_t END = 49407;

// The hub's vocab.json and merges.txt from bpe_simple_vocab_16e6.txt.gz:
// the 256 byte symbols, the same with "</w>", one token per merge (lines 2
// to 48,895), then the start and end tokens.
class RealVocabulary {
 public:
  RealVocabulary() {
    const auto gz = testing::fixtures_dir() / "clip" / "bpe_simple_vocab_16e6.txt.gz";
    const auto unzipped = testing::run_process({"/bin/gzip", "-dc", gz.string()});
    // A constructor cannot use the ASSERT macros, which return a value, so after a failed gzip the
    // construction carries on. The failure shows in the test that first calls real().
    EXPECT_EQ(unzipped.status, 0) << unzipped.err;
    std::istringstream lines(unzipped.out);
    std::string line;
    std::getline(lines, line);  // the file's own header
    std::vector<std::string> merges;
    while (merges.size() < 48894 && std::getline(lines, line)) merges.push_back(line);

    // The byte symbols in the table's own order: printable bytes first.
    std::vector<std::string> symbols;
    // The order decides the ids. Byte 33 comes first and gets 0, so "a" (byte 97) gets 64 and
    // "a</w>" gets 256 + 64 = 320, the id KnownEncoding expects for that word.
    for (const int b : byte_order()) symbols.push_back(byte_symbol(b));
    nlohmann::ordered_json vocab = nlohmann::ordered_json::object();
    // Since C++17 the right side of an assignment is evaluated first, so size() is read before
    // operator[] adds the key, and ids run from 0 without gaps. A repeated key would break this:
    // it would take the current size as its id, and so would the next new token.
    for (const auto& s : symbols) vocab[s] = vocab.size();
    for (const auto& s : symbols) vocab[s + "</w>"] = vocab.size();
    std::string merges_txt = "#version: 0.2\n";
    for (const auto& merge : merges) {
      // The two halves are joined across the first blank: "a b</w>" adds the token "ab</w>".
      vocab[merge.substr(0, merge.find(' ')) + merge.substr(merge.find(' ') + 1)] = vocab.size();
      merges_txt += merge + "\n";
    }
    vocab["<|startoftext|>"] = vocab.size();
    vocab["<|endoftext|>"] = vocab.size();
    for (const auto& [token, id] : vocab.items()) token_of_[id.get<int32_t>()] = token;
    ids_ = vocab;
    write_file(dir_ / "vocab.json", vocab.dump());
    write_file(dir_ / "merges.txt", merges_txt);
    tokenizer_ = std::make_unique<Tokenizer>(dir_ / "vocab.json", dir_ / "merges.txt");
  }

  const Tokenizer& tokenizer() const { return *tokenizer_; }
  int32_t id(const std::string& token) const { return ids_.at(token).get<int32_t>(); }

  // The text the ids stand for: symbols mapped back to bytes, "</w>" as a
  // blank. Used to check that tokenisation loses nothing.
  std::string decode(const std::vector<int32_t>& ids) const {
    std::map<std::string, char> byte_of;
    for (int b = 0; b < 256; ++b) byte_of[byte_symbol(b)] = static_cast<char>(b);
    std::string text;
    for (const int32_t id : ids) {
      // An unknown piece is encoded as the end token, so it vanishes here and the decoded text
      // comes out short.
      if (id == START || id == END) continue;
      std::string token = token_of_.at(id);
      const bool word_end = token.ends_with("</w>");
      if (word_end) token.resize(token.size() - 4);
      for (size_t at = 0; at < token.size();) {
        // Symbols stand for code points up to 323, which take one or two bytes in UTF-8. A byte
        // below 0x80 is a whole symbol, any other starts a pair.
        const size_t length = static_cast<unsigned char>(token[at]) < 0x80 ? 1 : 2;
        text += byte_of.at(token.substr(at, length));
        at += length;
      }
      if (word_end) text += ' ';
    }
    return text;
  }

 private:
  // GPT-2's bytes in the order of its symbol table: the printable ones,
  // which stand for themselves, then the rest.
  static std::vector<int> byte_order() {
    std::vector<int> order;
    for (int c = 0; c < 256; ++c) {
      if (printable(c)) order.push_back(c);
    }
    for (int c = 0; c < 256; ++c) {
      if (!printable(c)) order.push_back(c);
    }
    return order;
  }

  // Left out are 0 to 32, 127 to 160 and 173, 68 bytes in all. byte_symbol() repeats these ranges,
  // so a change here needs the same change there.
  static bool printable(int c) {
    return (c >= 33 && c <= 126) || (c >= 161 && c <= 172) || (c >= 174 && c <= 255);
  }

  // GPT-2's byte-to-symbol map, written out here independently.
  static std::string byte_symbol(int b) {
    static const std::vector<std::string> table = [] {
      std::vector<std::string> out(256);
      int next = 256;
      for (int c = 0; c < 256; ++c) {
        const bool printable =
            (c >= 33 && c <= 126) || (c >= 161 && c <= 172) || (c >= 174 && c <= 255);
        // The other bytes are numbered from 256 upwards in byte order. The blank, byte 32, is the
        // 33rd of them and becomes 288.
        const int cp = printable ? c : next++;
        std::string s;
        if (cp < 0x80) {
          s = std::string(1, static_cast<char>(cp));
        } else {
          // The two-byte UTF-8 form, enough up to 0x7FF: 288 gives 0xC4 0xA0.
          s = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        }
        out[static_cast<size_t>(c)] = s;
      }
      return out;
    }();
    return table[static_cast<size_t>(b)];
  }

  TempDir dir_;
  nlohmann::ordered_json ids_;
  std::map<int32_t, std::string> token_of_;
  std::unique_ptr<Tokenizer> tokenizer_;
};

// Built on the first call and then shared, so the unzipping happens once per process.
const RealVocabulary& real() {
  static const RealVocabulary vocabulary;
  return vocabulary;
}

TEST(ClipTokenizer, KnownEncoding) {
  EXPECT_EQ(real().tokenizer().encode("a photo of a cat", CONTEXT),
            (std::vector<int32_t>{49406, 320, 1125, 539, 320, 2368, 49407}));
  EXPECT_EQ(real().tokenizer().start_id(), START);
  EXPECT_EQ(real().tokenizer().end_id(), END);
}

TEST(ClipTokenizer, EveryPromptWrapsAndRoundTrips) {
  for (const auto& prompts : PROMPTS) {
    for (const char* prompt : prompts) {
      const auto ids = real().tokenizer().encode(prompt, CONTEXT);
      ASSERT_GE(ids.size(), 3u) << prompt;
      EXPECT_LE(ids.size(), CONTEXT) << prompt;
      EXPECT_EQ(ids.front(), START) << prompt;
      EXPECT_EQ(ids.back(), END) << prompt;
      // A single end token also shows that no piece was unknown, since those are encoded with the
      // same id.
      EXPECT_EQ(std::count(ids.begin(), ids.end(), END), 1) << prompt;
      // Every pre-token ends a word, so only the blanks may differ.
      std::string decoded = real().decode(ids);
      // The comparison suits lower-case prompts only, because encode() lowers the case and
      // decode() cannot bring it back.
      std::string text = prompt;
      std::erase(decoded, ' ');
      std::erase(text, ' ');
      EXPECT_EQ(decoded, text);
    }
  }
}

TEST(ClipTokenizer, SplitsLikeTheClipPattern) {
  const auto& vocab = real();
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  // Contraction endings split off with their apostrophe, digits stand alone, and runs of
  // whitespace leave no token. The end token's literal text inside a sentence becomes its single
  // id, so END occurs twice in that case.
  const std::vector<Case> cases = {
      {"a bird's eye view", {"a</w>", "bird</w>", "'s</w>", "eye</w>", "view</w>"}},
      {"don't", {"don</w>", "'t</w>"}},
      {"they're", {"they</w>", "'re</w>"}},
      {"close-up!", {"close</w>", "-</w>", "up</w>", "!</w>"}},
      {"2023", {"2</w>", "0</w>", "2</w>", "3</w>"}},
      {"A  PHOTO\t of\n", {"a</w>", "photo</w>", "of</w>"}},
      {"cat<|endoftext|>dog", {"cat</w>", "<|endoftext|>", "dog</w>"}},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> expected = {START};
    for (const auto& token : c.tokens) expected.push_back(vocab.id(token));
    expected.push_back(END);
    EXPECT_EQ(vocab.tokenizer().encode(c.text, CONTEXT), expected) << c.text;
  }
}

TEST(ClipTokenizer, NonAsciiIsCleanedAndKeptByteForByte) {
  const Tokenizer& tokenizer = real().tokenizer();
  const auto composed = tokenizer.encode("café 日本の写真", CONTEXT);
  // decode() adds a blank after each word, hence the one at the end. The Japanese run has none
  // inside, so it stayed one word.
  EXPECT_EQ(real().decode(composed), "café 日本の写真 ");
  // Upper case and a decomposed accent clean to the same text.
  EXPECT_EQ(tokenizer.encode("CAF\u00C9 日本の写真", CONTEXT), composed);
  EXPECT_EQ(tokenizer.encode("cafe\u0301 日本の写真", CONTEXT), composed);
  // Bytes that are not UTF-8 never break the tokenizer.
  const auto broken = tokenizer.encode("a\xff\xfe photo", CONTEXT);
  EXPECT_EQ(broken.front(), START);
  EXPECT_EQ(broken.back(), END);
}

TEST(ClipTokenizer, CutsAtTheLimitKeepingTheEndToken) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "photo ";
  const auto ids = real().tokenizer().encode(text, CONTEXT);
  ASSERT_EQ(ids.size(), CONTEXT);
  EXPECT_EQ(ids.front(), START);
  EXPECT_EQ(ids.back(), END);
  // Each "photo" is one token, so 102 ids are cut to 77: the start at 0, words at 1 to 75, the end
  // at 76. The last 25 words are dropped.
  EXPECT_EQ(ids[75], real().id("photo</w>"));
}

TEST(ClipTokenizer, BatchPadsWithTheEndTokenAndMasks) {
  const TokenBatch batch = real().tokenizer().encode_batch({"a", "a photo of a cat"}, CONTEXT);
  ASSERT_EQ(batch.count, 2u);
  ASSERT_EQ(batch.length, 7u);
  EXPECT_EQ(std::vector<int32_t>(batch.ids.begin(), batch.ids.begin() + 7),
            (std::vector<int32_t>{START, 320, END, END, END, END, END}));
  // Padding has the same id as the real end token, so only the mask tells them apart: it keeps the
  // one at index 2 and clears the four after it. The second row starts at index 7.
  EXPECT_EQ(std::vector<uint8_t>(batch.mask.begin(), batch.mask.begin() + 7),
            (std::vector<uint8_t>{1, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(batch.mask.begin() + 7, batch.mask.end()),
            std::vector<uint8_t>(7, 1));
}

TEST(ClipTokenizer, MatchesAnIndependentImplementationOnTheFixtureVocabulary) {
  const auto fixture = testing::source_dir() / "tests" / "fixtures" / "clip_tiny";
  const Tokenizer tokenizer(fixture / "vocab.json", fixture / "merges.txt");
  const auto expected = nlohmann::json::parse(read_file(fixture / "expected.json"));
  ASSERT_GE(expected["tokens"].size(), 32u);
  for (const auto& [text, ids] : expected["tokens"].items()) {
    EXPECT_EQ(tokenizer.encode(text, 24), ids.get<std::vector<int32_t>>()) << text;
  }
}

TEST(ClipTokenizer, RejectsBrokenFiles) {
  TempDir dir;
  // The merge cases pair this vocabulary with a bad merge. The end of the test loads it with a
  // good one, which shows that the vocabulary was not the cause.
  const std::string good_vocab =
      R"({"a": 0, "b</w>": 1, "ab</w>": 2, "<|startoftext|>": 3, "<|endoftext|>": 4})";
  struct Case {
    const char* name;
    std::string vocab;
    std::string merges;
  };
  const std::vector<Case> cases = {
      {"vocabulary not an object", "[1, 2]", "#version: 0.2\na b</w>\n"},
      {"vocabulary without end token", R"({"a": 0, "<|startoftext|>": 1})", ""},
      {"negative id", R"({"a": -1, "<|startoftext|>": 3, "<|endoftext|>": 4})", ""},
      {"merge of three parts", good_vocab, "#version: 0.2\na b c\n"},
      {"merge whose result is not a token", good_vocab, "#version: 0.2\nb</w> a\n"},
  };
  for (const auto& c : cases) {
    write_file(dir / "vocab.json", c.vocab);
    write_file(dir / "merges.txt", c.merges);
    try {
      Tokenizer tokenizer(dir / "vocab.json", dir / "merges.txt");
      // Reached only when the constructor returns. An exception of another type is not caught here
      // and fails the test as well.
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), TOKENIZER_ERROR) << c.name;
    }
  }
  EXPECT_THROW(Tokenizer(dir / "missing.json", dir / "merges.txt"), Error);
  write_file(dir / "merges.txt", "#version: 0.2\na b</w>\n");
  write_file(dir / "vocab.json", good_vocab);
  const Tokenizer tiny(dir / "vocab.json", dir / "merges.txt");
  // "ab" splits into "a" and "b</w>", which the merge joins to "ab</w>", id 2. The lone "b" is
  // "b</w>", id 1.
  EXPECT_EQ(tiny.encode("ab b", 77), (std::vector<int32_t>{3, 2, 1, 4}));
  // A piece the vocabulary lacks becomes the end token, the unknown token.
  EXPECT_EQ(tiny.encode("c", 77), (std::vector<int32_t>{3, 4, 4}));
}

}  // namespace
}  // namespace tarvimo::clip
