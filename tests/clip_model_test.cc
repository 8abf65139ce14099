// The CLIP forward pass, the image pre-processing and the weights and
// configuration checks, on the tiny random model in tests/fixtures/clip_tiny
// whose expected values come from an independent numpy implementation
// (tests/make_clip_fixture.py).
#include "tarvimo_sync/classify/clip/clip_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

#include "tarvimo_sync/classify/clip/image_input.h"
#include "tarvimo_sync/classify/clip/zero_shot.h"
#include "tarvimo_sync/errors.h"
#include "tests/support/test_support.h"

namespace tarvimo::clip {
namespace {

using nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The allowed difference is absolute, not relative. Checks that compare two results or the
// resampled pixels use tighter bounds of their own, such as 1e-5.
constexpr double TOLERANCE = 1e-4;

std::filesystem::path fixture() {
  return testing::source_dir() / "tests" / "fixtures" / "clip_tiny";
}

// Parsed on the first call and kept until the process ends, so references into it stay valid.
// Because the value is const, looking up a key with [] neither inserts nor throws when the key is
// absent: a name used here must exist in expected.json.
const json& expected() {
  static const json value = json::parse(read_file(fixture() / "expected.json"));
  return value;
}

// Members are initialised in the order they are declared, so config has to stay above model, whose
// constructor takes it.
struct TinyModel {
  ModelConfig config = load_model_config(fixture() / "config.json");
  PreprocessConfig preprocess = load_preprocess_config(fixture() / "preprocessor_config.json");
  // Three compute threads, so that the reference values hold the shared-out
  // arithmetic to them.
  ClipModel model{config, std::make_unique<SafetensorsFile>(fixture() / "model.safetensors"), 3};
  Tokenizer tokenizer{fixture() / "vocab.json", fixture() / "merges.txt"};

  // The position limit of the config is passed to the tokenizer as the length limit. The result
  // has one row per text, in the order given.
  Matrix embed_texts(const std::vector<std::string>& texts) const {
    return model.embed_texts(tokenizer.encode_batch(texts, config.max_position_embeddings));
  }
};

// Built by the first test that asks for it and then shared as const, so no test can change it for
// another. If loading throws, the static stays unset and the next call tries again.
const TinyModel& tiny() {
  static const TinyModel model;
  return model;
}

// ASSERT returns from this helper alone, so the calling test carries on after a size mismatch. The
// row and column counts are checked first because the loops index both sides with them.
void expect_near_rows(const Matrix& actual, const json& rows, const std::string& what) {
  ASSERT_EQ(actual.rows, rows.size()) << what;
  for (size_t r = 0; r < actual.rows; ++r) {
    ASSERT_EQ(actual.cols, rows[r].size()) << what;
    for (size_t c = 0; c < actual.cols; ++c) {
      EXPECT_NEAR(actual.row(r)[c], rows[r][c].get<double>(), TOLERANCE)
          << what << " row " << r << " col " << c;
    }
  }
}

TEST(ClipModel, ReadsSizesFromTheConfig) {
  const ModelConfig& config = tiny().config;
  EXPECT_EQ(config.text.hidden_size, 32u);
  EXPECT_EQ(config.vision.num_attention_heads, 4u);
  // One class token plus a 4 by 4 grid of patches: 1 + 16 = 17.
  EXPECT_EQ(config.vision_tokens(), 17u);
  EXPECT_EQ(config.max_position_embeddings, 24u);
  EXPECT_EQ(config.projection_dim, 24u);
  EXPECT_EQ(tiny().preprocess.shortest_edge, 32u);
  EXPECT_EQ(tiny().preprocess.crop_width, 32u);
  EXPECT_FLOAT_EQ(tiny().preprocess.std[2], 0.27577711f);
}

TEST(ClipModel, TextEmbeddingsMatchTheReference) {
  const auto texts = expected()["text_embeds"]["texts"].get<std::vector<std::string>>();
  expect_near_rows(tiny().embed_texts(texts), expected()["text_embeds"]["vectors"], "text");
  // Alone, without padding, each text embeds the same: padding must not
  // reach the pooled end token.
  const Matrix alone = tiny().embed_texts({texts[2]});
  // The helper expects a list of rows, so the single reference vector is wrapped in an array of
  // one.
  expect_near_rows(alone, json::array({expected()["text_embeds"]["vectors"][2]}), "text alone");
}

TEST(ClipModel, CategoryVectorsMatchTheReference) {
  const CategoryVectors categories = category_vectors(
      [](const std::vector<std::string>& texts) { return tiny().embed_texts(texts); });
  // Asserted, not just expected, because the loop below indexes all eight entries.
  ASSERT_EQ(categories.size(), 8u);
  for (size_t c = 0; c < 8; ++c) {
    const auto& row = expected()["category_vectors"][c];
    ASSERT_EQ(categories[c].size(), row.size());
    // Holds the sum of squares until the root is taken in the check after the loop.
    double length = 0.0;
    for (size_t i = 0; i < row.size(); ++i) {
      EXPECT_NEAR(categories[c][i], row[i].get<double>(), TOLERANCE);
      length += categories[c][i] * categories[c][i];
    }
    // Means of four unit vectors that point different ways are shorter than 1.
    EXPECT_LT(std::sqrt(length), 1.0);
  }
}

TEST(ClipModel, ImageEmbeddingsAndProbabilitiesMatchTheReference) {
  const std::vector<std::string> names = {"tall.png", "wide.png", "grey.png"};
  std::vector<float> pixels;
  // Each call appends to pixels, so the images lie back to back in the order of names, and row n
  // of the embeddings belongs to names[n].
  for (const auto& name : names)
    preprocess(decode_rgb(fixture() / name), tiny().preprocess, pixels);
  const Matrix vectors = tiny().model.embed_images(pixels, names.size());
  const CategoryVectors categories = category_vectors(
      [](const std::vector<std::string>& texts) { return tiny().embed_texts(texts); });
  for (size_t n = 0; n < names.size(); ++n) {
    const json& want = expected()["images"][names[n]];
    // The row is copied into a matrix of its own so that it can go through expect_near_rows and
    // then, as a plain vector, into score_image.
    Matrix one(1, vectors.cols);
    std::copy_n(vectors.row(n), vectors.cols, one.row(0));
    expect_near_rows(one, json::array({want["embed"]}), names[n]);

    const ClassResult result = score_image(std::vector<float>(one.data), categories);
    ASSERT_TRUE(result.scores.has_value());
    ASSERT_EQ(result.scores->size(), 8u);
    // The index of the highest reference probability, so the expected category does not depend on
    // the scores under test. The strict comparison keeps the first of two equal values.
    size_t best = 0;
    for (size_t c = 0; c < 8; ++c) {
      const double probability = want["probs"][c].get<double>();
      if (probability > want["probs"][best].get<double>()) best = c;
      // The scores must come in the order of CATS, since they are matched to the reference
      // probabilities by index.
      EXPECT_EQ((*result.scores)[c].first, CATS[c]);
      EXPECT_NEAR((*result.scores)[c].second, probability, TOLERANCE * 1.01)
          << names[n] << " " << CATS[c];
    }
    EXPECT_EQ(result.category, CATS[best]) << names[n];
  }
}

// A 24-bit BMP of the 8-bit RGB `image`: rows bottom-up, BGR, each padded
// to four bytes.
std::string bmp24(const vips::VImage& image) {
  const int width = image.width();
  const int height = image.height();
  // Rounds the row up to a multiple of four: a width of 5 gives 15 bytes, and (15 + 3) / 4 * 4 =
  // 16. A width of 32 gives 96 and needs no padding.
  const int row = (width * 3 + 3) / 4 * 4;
  // The 54 bytes are the 14-byte file header followed by the 40-byte info header.
  const uint32_t size = 54 + static_cast<uint32_t>(row * height);
  // Filling with zeros settles what is not written below: the reserved fields, a compression of 0
  // for plain pixels, and the padding at the end of the rows.
  std::string out(size, '\0');
  // Writes the lowest byte first, as BMP requires, whatever the byte order of the host.
  auto put32 = [&out](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
  };
  out[0] = 'B';
  out[1] = 'M';
  put32(2, size);
  // The offset at which the pixels start, right behind both headers.
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(width));
  // A positive height is what tells a reader that the rows run bottom-up.
  put32(22, static_cast<uint32_t>(height));
  // This field and the next are two bytes wide; their high bytes are already zero.
  out[26] = 1;   // planes
  out[28] = 24;  // bits per pixel
  put32(34, static_cast<uint32_t>(row * height));
  // Renders the image into one block of memory. The raw pointer below points into that block, so
  // pixels has to live until the loops are done.
  const vips::VImage pixels = image.copy_memory();
  const auto* rgb = static_cast<const uint8_t*>(vips_image_get_data(pixels.get_image()));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = rgb + (static_cast<size_t>(y) * width + x) * 3;
      // The top row goes last: with a height of 3 and rows of 16 bytes, y = 0 starts at 54 + 2 *
      // 16 = 86 and y = 2 at 54.
      const size_t at = 54 + static_cast<size_t>(height - 1 - y) * row + x * 3;
      out[at] = static_cast<char>(p[2]);
      out[at + 1] = static_cast<char>(p[1]);
      out[at + 2] = static_cast<char>(p[0]);
    }
  }
  return out;
}

TEST(ClipModel, ClassifiesEveryPhotoFormatWithScores) {
  // The same pixels as a PNG and as a 24-bit BMP, each named as the other
  // would be: the model files both, with the same scores.
  TempDir dir;
  const vips::VImage wide = decode_rgb(fixture() / "wide.png");
  write_file(dir / "wide.png.jpg", bmp24(wide));
  write_file(dir / "wide.bmp", read_file(fixture() / "wide.png"));
  const CategoryVectors categories = category_vectors(
      [](const std::vector<std::string>& texts) { return tiny().embed_texts(texts); });
  const auto results = classify_photos(
      {dir / "wide.png.jpg", dir / "wide.bmp"}, tiny().preprocess,
      [](const std::vector<float>& pixels, size_t count) {
        return tiny().model.embed_images(pixels, count);
      },
      categories);
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[0].has_value()) << "the BMP was not classified by the model";
  ASSERT_TRUE(results[1].has_value());
  ASSERT_TRUE(results[0]->scores.has_value());
  // Compared without a tolerance: both formats are lossless, so the two files hold the same
  // pixels.
  EXPECT_EQ(results[0]->scores, results[1]->scores);
  EXPECT_EQ(results[0]->category, results[1]->category);
}

TEST(ClipModel, HeifIsClassifiedOnlyWhenTheRunTakesEveryFormat) {
  TempDir dir;
  // libvips picks the encoder from the file suffix, so the file is first written as .heic and then
  // renamed. The content is then HEIF under a JPEG name. The libvips in use must be able to write
  // HEIF, or this line throws.
  decode_rgb(fixture() / "wide.png").write_to_file((dir / "wide.heic").c_str());
  std::filesystem::rename(dir / "wide.heic", dir / "wide.jpg");
  const CategoryVectors categories = category_vectors(
      [](const std::vector<std::string>& texts) { return tiny().embed_texts(texts); });
  // Shared by both calls below, so that they differ in nothing but the formats argument.
  const auto embed = [](const std::vector<float>& pixels, size_t count) {
    return tiny().model.embed_images(pixels, count);
  };
  const std::vector<std::filesystem::path> paths = {dir / "wide.jpg"};
  const auto all =
      classify_photos(paths, tiny().preprocess, embed, categories, {PhotoFormats::ALL});
  ASSERT_TRUE(all.at(0).has_value());
  EXPECT_TRUE(all[0]->scores.has_value());
  // Without the formats argument the same file yields an empty result instead of an error.
  EXPECT_FALSE(classify_photos(paths, tiny().preprocess, embed, categories).at(0).has_value());
}

TEST(ClipModel, BatchedImagesEmbedLikeSingleOnes) {
  std::vector<float> tall, both;
  preprocess(decode_rgb(fixture() / "tall.png"), tiny().preprocess, tall);
  preprocess(decode_rgb(fixture() / "wide.png"), tiny().preprocess, both);
  // The tall image goes behind the wide one, so it is row 1 of the batch. In that place a mistake
  // in the offsets between images would show, which row 0 could hide.
  both.insert(both.end(), tall.begin(), tall.end());
  const Matrix single = tiny().model.embed_images(tall, 1);
  const Matrix batched = tiny().model.embed_images(both, 2);
  for (size_t c = 0; c < single.cols; ++c) EXPECT_NEAR(batched.row(1)[c], single.row(0)[c], 1e-5);
}

TEST(ClipModel, ResamplesLikeThePublishedPreprocessing) {
  for (const std::string name : {"resized.png", "enlarged.png"}) {
    std::vector<float> pixels;
    preprocess(decode_rgb(fixture() / name), tiny().preprocess, pixels);
    const auto& want = expected()["pixels"][name];
    ASSERT_EQ(pixels.size(), want.size()) << name;
    for (size_t i = 0; i < pixels.size(); ++i) {
      // Stops at the first wrong value, where EXPECT could report a failure for each value of the
      // image.
      ASSERT_NEAR(pixels[i], want[i].get<double>(), 1e-5) << name << " value " << i;
    }
  }
}

TEST(ClipModel, RejectsMalformedInput) {
  const ModelConfig& config = tiny().config;
  // Ten floats are too few for the one image announced.
  EXPECT_THROW(tiny().model.embed_images(std::vector<float>(10), 1), Error);
  // An empty batch is an error too, not an empty matrix.
  EXPECT_THROW(tiny().model.embed_images({}, 0), Error);
  // Ids run from 0 to vocab_size - 1, so vocab_size itself is the first one outside the table.
  TokenBatch outside{1, 3, {0, static_cast<int32_t>(config.vocab_size), 1}, {1, 1, 1}};
  EXPECT_THROW(tiny().model.embed_texts(outside), Error);
  // One token more than there are positions: 25 against 24. The ids and the mask are filled to
  // match the length, so that the length is what gets refused.
  TokenBatch too_long{1, config.max_position_embeddings + 1, {}, {}};
  too_long.ids.assign(too_long.length, 1);
  too_long.mask.assign(too_long.length, 1);
  EXPECT_THROW(tiny().model.embed_texts(too_long), Error);
}

// The weights file rewritten: the header changed by `edit`, the data kept.
std::string rewrite_weights(const std::function<void(json&)>& edit) {
  const std::string bytes = read_file(fixture() / "model.safetensors");
  uint64_t size = 0;
  // The file opens with the header length as a 64-bit little-endian number. Copying it straight
  // into an integer relies on a little-endian host.
  std::memcpy(&size, bytes.data(), 8);
  json header = json::parse(bytes.substr(8, size));
  edit(header);
  std::string text = header.dump();
  // Pads the header with spaces, which JSON ignores, to a multiple of eight: 61 bytes get 3 more.
  // The outer remainder turns 8 into 0 when the length already fits.
  text.append((8 - text.size() % 8) % 8, ' ');
  const uint64_t new_size = text.size();
  std::string out(reinterpret_cast<const char*>(&new_size), 8);
  // The offsets in the header count from the start of the data, not of the file, so they still
  // hold when the header changes length.
  return out + text + bytes.substr(8 + size);
}

TEST(ClipModel, RefusesBrokenWeights) {
  const std::string good = read_file(fixture() / "model.safetensors");
  const std::string projection = "text_projection.weight";
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string huge_header = good;
  // The length becomes 2^64 - 1. Adding the 8 bytes of the field to it wraps round to 7, so a
  // bounds check made by plain addition would let it through.
  std::memset(huge_header.data(), 0xFF, 8);
  std::string not_json = good;
  // Byte 8 is the first character of the JSON, right after the length field.
  not_json[8] = 'x';
  const std::vector<Case> cases = {
      {"shorter than the length field", "abc"},
      {"header length beyond the file", huge_header},
      {"header not JSON", not_json},
      {"truncated data", good.substr(0, good.size() - 1000)},
      {"missing tensor",
       rewrite_weights([](json& h) { h.erase("vision_model.post_layernorm.bias"); })},
      {"range beyond the data",
       rewrite_weights([&](json& h) { h[projection]["data_offsets"][1] = 1u << 30; })},
      {"shape disagrees with the range", rewrite_weights([&](json& h) {
         // 24 * 31 = 744 values, while the range holds 24 * 32 = 768.
         h[projection]["shape"] = {24, 31};
       })},
      {"wrong shape", rewrite_weights([&](json& h) {
         // The two sizes swapped still give 768 values, so the range agrees and the mismatch shows
         // only against the sizes from the config.
         h[projection]["shape"] = {32, 24};
       })},
      {"wrong dtype", rewrite_weights([&](json& h) { h[projection]["dtype"] = "I32"; })},
      {"unknown dtype", rewrite_weights([&](json& h) { h[projection]["dtype"] = "F31"; })},
      {"negative dimension", rewrite_weights([&](json& h) {
         // The product of the two is again 768, so the sign has to be checked on each dimension.
         h[projection]["shape"] = {-24, -32};
       })},
      {"overflowing shape", rewrite_weights([&](json& h) {
         // The zero makes the whole product 0, but the first two sizes already overflow 64 bits
         // when multiplied.
         h[projection]["shape"] = {uint64_t{1} << 62, uint64_t{1} << 62, 0};
       })},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir / "model.safetensors", c.bytes);
    try {
      // Opening the file and building the model both happen inside the try, so either step may be
      // the one that refuses the case. The model owns the file and is gone before the next case
      // overwrites it.
      ClipModel model(tiny().config, std::make_unique<SafetensorsFile>(dir / "model.safetensors"));
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const Error& e) {
      // The kind is checked so that an unrelated error does not pass for a refusal of the weights.
      EXPECT_EQ(e.kind(), SAFETENSORS_ERROR) << c.name << ": " << e.what();
    }
  }
  // Unused tensors of other dtypes (the position ids) and a relocated
  // header do no harm.
  write_file(dir / "model.safetensors",
             rewrite_weights([](json& h) { h["__metadata__"]["note"] = "x"; }));
  EXPECT_NO_THROW(
      ClipModel(tiny().config, std::make_unique<SafetensorsFile>(dir / "model.safetensors")));
}

TEST(ClipModel, RefusesBrokenConfigs) {
  const json good = json::parse(read_file(fixture() / "config.json"));
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
  };
  // Each edit breaks one thing in a config that otherwise loads. The fractional and the quoted
  // size make sure that a value of the wrong type is refused, not converted.
  const std::vector<Case> cases = {
      {"no text tower", [](json& c) { c.erase("text_config"); }},
      {"heads do not divide the width",
       [](json& c) { c["vision_config"]["num_attention_heads"] = 5; }},
      {"zero layers", [](json& c) { c["text_config"]["num_hidden_layers"] = 0; }},
      {"fractional size", [](json& c) { c["text_config"]["hidden_size"] = 32.5; }},
      {"size as text", [](json& c) { c["projection_dim"] = "24"; }},
      {"patch does not divide the image", [](json& c) { c["vision_config"]["patch_size"] = 7; }},
      {"other activation", [](json& c) { c["text_config"]["hidden_act"] = "gelu"; }},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // A fresh copy each time, so that the edits do not add up.
    json config = good;
    c.edit(config);
    write_file(dir / "config.json", config.dump());
    try {
      load_model_config(dir / "config.json");
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), CONFIG_ERROR) << c.name;
    }
  }
  write_file(dir / "config.json", "{not json");
  EXPECT_THROW(load_model_config(dir / "config.json"), Error);
  // Sizes left out take the CLIP ViT-B/32 defaults.
  write_file(dir / "config.json", R"({"text_config": {}, "vision_config": {}})");
  const ModelConfig defaults = load_model_config(dir / "config.json");
  EXPECT_EQ(defaults.text.hidden_size, 512u);
  EXPECT_EQ(defaults.vision.hidden_size, 768u);
  // 224 / 32 = 7 patches a side, so 7 * 7 + 1 = 50 tokens.
  EXPECT_EQ(defaults.vision_tokens(), 50u);
  EXPECT_EQ(defaults.max_position_embeddings, 77u);

  const json pre = json::parse(read_file(fixture() / "preprocessor_config.json"));
  for (const auto& edit :
       std::vector<std::function<void(json&)>>{[](json& p) { p.erase("image_std"); },
                                               [](json& p) {
                                                 // Normalising divides by these values, so a zero
                                                 // must be refused.
                                                 p["image_std"] = {0.2, 0.0, 0.2};
                                               },
                                               [](json& p) {
                                                 // Two means cannot serve three colour channels.
                                                 p["image_mean"] = {0.5, 0.5};
                                               },
                                               [](json& p) { p["resample"] = 2; },
                                               [](json& p) {
                                                 // An object that lacks the shortest edge.
                                                 p["size"] = {{"height", 32}};
                                               }}) {
    json changed = pre;
    edit(changed);
    write_file(dir / "preprocessor_config.json", changed.dump());
    EXPECT_THROW(load_preprocess_config(dir / "preprocessor_config.json"), Error) << changed.dump();
  }
  // The newer layout of the sizes reads the same.
  json newer = pre;
  // 224 differs from the fixture's 32, so the checks below cannot pass on the old value.
  newer["size"] = {{"shortest_edge", 224}};
  newer["crop_size"] = {{"height", 224}, {"width", 224}};
  write_file(dir / "preprocessor_config.json", newer.dump());
  const PreprocessConfig read = load_preprocess_config(dir / "preprocessor_config.json");
  EXPECT_EQ(read.shortest_edge, 224u);
  EXPECT_EQ(read.crop_height, 224u);
}

TEST(ClipKernels, FastExpIsAccurate) {
  // The bounds stay inside the normal range of a float: exp(-87) is about 1.6e-38 and exp(88)
  // about 1.7e38. The uneven step lands mostly between whole numbers.
  for (float x = -87.0f; x <= 88.0f; x += 0.37f) {
    const double want = std::exp(static_cast<double>(x));
    // Dividing by the true value makes this a relative error, which means the same at both ends of
    // the range.
    EXPECT_NEAR(fast_exp(x) / want, 1.0, 3e-7) << x;
  }
  EXPECT_EQ(fast_exp(0.0f), 1.0f);
  // Far outside the range the result must stay finite, so a large input may not turn into
  // infinity.
  EXPECT_TRUE(std::isfinite(fast_exp(1000.0f)));
  EXPECT_GE(fast_exp(-1000.0f), 0.0f);
  // The result need not be exactly zero, just tiny and not negative.
  EXPECT_LT(fast_exp(-1000.0f), 1e-37f);
}

// The row sums run in vector lanes with a tail of single values: widths
// around the lane count and one of the model's own, against plain double
// arithmetic.
TEST(ClipKernels, LayerNormMatchesPlainArithmeticAtAnyWidth) {
  // Two threads for three rows, so the rows cannot be shared out evenly.
  const ComputeThreads threads(2);
  // At width 1 the variance is 0 and the epsilon alone keeps the division defined; the result is
  // then the bias, here -1.
  for (const size_t width : {1u, 15u, 16u, 17u, 37u, 768u}) {
    Matrix x(3, width);
    std::vector<float> weight(width), bias(width);
    // Scatters the values between -12 and 13 and adds the row number, an integer division, so that
    // the rows have different contents.
    for (size_t i = 0; i < x.data.size(); ++i)
      x.data[i] =
          static_cast<float>((i * 7919) % 101) * 0.25f - 12.0f + static_cast<float>(i / width);
    for (size_t c = 0; c < width; ++c) {
      weight[c] = 0.5f + static_cast<float>(c % 5) * 0.25f;
      bias[c] = static_cast<float>(c % 3) - 1.0f;
    }
    // Passed in empty: layer_norm has to give it its size.
    Matrix out;
    layer_norm(x, {weight.data(), bias.data()}, 1e-5f, out, threads);
    for (size_t r = 0; r < x.rows; ++r) {
      double mean = 0, variance = 0;
      for (size_t c = 0; c < width; ++c) mean += x.row(r)[c];
      mean /= static_cast<double>(width);
      for (size_t c = 0; c < width; ++c) variance += (x.row(r)[c] - mean) * (x.row(r)[c] - mean);
      variance /= static_cast<double>(width);
      for (size_t c = 0; c < width; ++c) {
        // The variance is divided by the full width, not by width - 1, and the epsilon is added
        // under the root, before scale and shift.
        const double want = (x.row(r)[c] - mean) / std::sqrt(variance + 1e-5) * weight[c] + bias[c];
        ASSERT_NEAR(out.row(r)[c], want, 2e-5) << "width " << width << " row " << r << " col " << c;
      }
    }
  }
}

}  // namespace
}  // namespace tarvimo::clip
