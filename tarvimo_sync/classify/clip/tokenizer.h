// CLIP's byte-level byte-pair-encoding tokenizer, read from the hub's
// vocab.json and merges.txt. Texts are cleaned (Unicode NFC, lower case),
// split by CLIP's pattern (which drops white space), mapped byte by byte to
// the printable symbols, merged by rank, and wrapped in the start and end
// tokens. Immutable after construction; `encode` is thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvimo::clip {

// Kind of every error about the tokenizer files.
inline constexpr const char* TOKENIZER_ERROR = "TokenizerError";

// Texts tokenised together: `ids` and `mask` are `count` rows of `length`
// entries each, row-major. Short rows are padded with the end token and a
// mask of 0.
struct TokenBatch {
  size_t count = 0;
  size_t length = 0;
  std::vector<int32_t> ids;
  std::vector<uint8_t> mask;
};

class Tokenizer {
 public:
  // Throws Error of kind TokenizerError on an unreadable or malformed file,
  // or a vocabulary without the start and end tokens or a merge's result.
  Tokenizer(const std::filesystem::path& vocab_json, const std::filesystem::path& merges_txt);

  // The token ids of `text` between the start and end tokens, cut so that
  // the whole row holds at most `max_length` ids (the end token stays).
  std::vector<int32_t> encode(std::string_view text, size_t max_length) const;

  // All `texts` in one batch, padded to the longest and cut at `max_length`.
  TokenBatch encode_batch(const std::vector<std::string>& texts, size_t max_length) const;

  int32_t start_id() const { return start_id_; }
  int32_t end_id() const { return end_id_; }

 private:
  // The ids of one pre-tokenised word.
  void append_word(std::string_view word, std::vector<int32_t>& ids) const;

  std::unordered_map<std::string, int32_t> vocab_;
  std::unordered_map<std::string, size_t> merge_rank_;  // "left right" -> rank
  std::vector<std::string> byte_symbol_;                // byte -> UTF-8 symbol
  int32_t start_id_ = 0;
  int32_t end_id_ = 0;
};

}  // namespace tarvimo::clip
