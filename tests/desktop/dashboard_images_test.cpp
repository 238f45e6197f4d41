// The dashboard's image cards through the headless driver: stems, saves that replace
// a card's picture, loads, refusals in their order, and the picker.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "desktop/dashboard_images.hpp"
#include "support/compat_driver.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace images = desktop::dashboard_images;

// Checks how dashboard pictures are kept as files: a card id becomes a file stem, the base64
// payload is decoded into that stem plus an extension, and a load turns the file back into a data
// URL. Some tests go through the headless driver and compare its replies, others call the image
// functions directly. Requests of one run share the folder below the application data, so each
// reply depends on the saves and removals before it.
TEST(DashboardImages, Stems) {
  EXPECT_EQ(*images::file_stem("card-1"), "card-1");
  // The dot becomes an underscore, so the ids card.1 and card_1 share one stem and therefore one
  // picture.
  EXPECT_EQ(*images::file_stem("card.1"), "card_1");
  // One underscore stands for each character, not for each byte: the two characters take six bytes
  // in UTF-8.
  EXPECT_EQ(*images::file_stem("卡片"), "__");
  EXPECT_EQ(*images::file_stem(std::string(80, 'a')), std::string(80, 'a'));
  // The limit is 80 characters. The 81 dots show that replacing characters does not rescue an id
  // that is too long.
  for (const std::string& bad : {std::string(), std::string(81, 'a'), std::string(81, '.')}) {
    auto stem = images::file_stem(bad);
    ASSERT_FALSE(stem) << bad;
    EXPECT_EQ(stem.error(), "无效的卡片 id");
  }
}

TEST(DashboardImages, SaveLoadReplaceAndRefusals) {
  const std::string png = base::base64::encode("PNG-BYTES");
  const std::string webp = base::base64::encode("WEBP-BYTES");
  const std::string png_url = "data:image/png;base64," + png;
  const fs::path dir = app_data_dir() / "dashboard-images";
  // Replies are matched by position, so a request added in the middle shifts every index below.
  auto run = run_compat({
      method_line("saveDashboardImage", call_args("card-1", png_url, "png")),
      method_line("loadDashboardImage", call_args("card-1")),
      method_line("saveDashboardImage", call_args("card.1", "data:x;base64," + webp, "webp")),
      method_line("loadDashboardImage", call_args("card_1")),
      method_line("saveDashboardImage", call_args(std::string(81, 'a'), png_url, "png")),
      method_line("saveDashboardImage", call_args("card-1", png_url, "PNG")),
      method_line("saveDashboardImage",
                  call_args("card-1", base::base64::encode(std::string(8u * 1024 * 1024 + 1, 'x')), "png")),
      method_line("saveDashboardImage", call_args("card-1", "", "png")),
      method_line("saveDashboardImage", call_args("card-1", "QUJD,REVG", "jpeg")),
      method_line("removeDashboardImage", call_args("card-1")),
      method_line("loadDashboardImage", call_args("card-1")),
      method_line("saveDashboardImage", call_args("", "QUJD", "png")),
  });
  const auto replies = run.replies();
  ASSERT_EQ(replies.size(), 12u);
  EXPECT_EQ(replies[0], R"({"ok":{"success":true}})");
  EXPECT_EQ(replies[1], R"({"ok":{"dataUrl":)" + json(png_url).dump() + R"(,"success":true}})");
  EXPECT_EQ(replies[2], R"({"ok":{"success":true}})");
  // Saved as card.1 and loaded as card_1. The image type comes from the format argument webp, not
  // from the prefix data:x that was sent.
  EXPECT_EQ(replies[3], R"({"ok":{"dataUrl":"data:image/webp;base64,)" + webp + R"(","success":true}})");
  EXPECT_EQ(replies[4], R"({"err":"无效的卡片 id"})");
  // The format name is matched with its case: png is accepted and PNG is not.
  EXPECT_EQ(replies[5], R"({"err":"不支持的图片格式"})");
  // The payload is one byte over 8 MiB, counted before encoding. An empty payload in the next
  // reply gets the same message.
  EXPECT_EQ(replies[6], R"({"err":"图片大小无效"})");
  EXPECT_EQ(replies[7], R"({"err":"图片大小无效"})");
  EXPECT_EQ(replies[8], R"({"ok":{"success":true}})");  // only what follows the first comma
  // After the removal a load is still a success, with a null dataUrl, so a card without a picture
  // is not an error.
  EXPECT_EQ(replies[10], R"({"ok":{"dataUrl":null,"success":true}})");
  EXPECT_EQ(replies[11], R"({"err":"无效的卡片 id"})");
  EXPECT_EQ(file_mode(dir), 0700u);
  // The later jpeg save and the removal both concern this card, and neither may leave the first
  // png behind.
  EXPECT_FALSE(fs::exists(dir / "card-1.png"));
  // The file carries the stem made from card.1, and none of the requests after it for card-1
  // touched it.
  EXPECT_EQ(read_file(dir / "card_1.webp"), "WEBP-BYTES");
  EXPECT_EQ(file_mode(dir / "card_1.webp"), 0600u);
}

// A picture of the largest size goes to the file and comes back whole; a payload that
// is wrong anywhere in it fails with the decoder's text and writes nothing.
TEST(DashboardImages, LargestPictureRoundTripsAndABadPayloadWritesNothing) {
  std::string picture(images::kMaxSavedBytes, '\0');
  // Gives a varied picture, so that a block lost, repeated or swapped on the way would show. Byte
  // 0 is 0; byte 1 is 2654435761 >> 13 = 324027, of which the cast keeps the low eight bits, 187.
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string encoded = base::base64::encode(picture);
  const fs::path dir = app_data_dir() / "dashboard-images";

  // Counts whatever has "big" in its name, so a half-written or temporary file named after the
  // card counts too. With the error code a folder that does not exist yet gives zero and does not
  // throw.
  const auto card_files = [&dir] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
      n += entry.path().filename().string().find("big") != std::string::npos;
    return n;
  };
  // The damage sits at the first character, just past the middle, and close to the end, where much
  // of the payload has already been decoded.
  const std::pair<std::size_t, char> corruptions[] = {
      {0, '*'}, {encoded.size() / 2 + 1, '='}, {encoded.size() - 5, '\n'}, {encoded.size() - 2, 'B'}};
  for (auto [at, bad] : corruptions) {
    std::string text = encoded;
    text[at] = bad;
    auto saved = images::save_image("big", "data:image/png;base64," + text, "jpeg");
    ASSERT_FALSE(saved) << at;
    // The expected text comes from decoding the same payload in one go, so a save must report the
    // error just as the plain decoder does.
    EXPECT_EQ(saved.error(), base::base64::decode(text).error());
    EXPECT_EQ(card_files(), 0u) << at;
  }

  auto saved = images::save_image("big", "data:image/png;base64," + encoded, "jpeg");
  ASSERT_TRUE(saved) << saved.error();
  // The format jpeg is stored under the extension jpg, and the load below names it image/jpeg,
  // although the URL that was sent said image/png.
  EXPECT_EQ(read_file(dir / "big.jpg"), picture);
  EXPECT_EQ(file_mode(dir / "big.jpg"), 0600u);
  auto loaded = images::load_image("big");
  ASSERT_TRUE(loaded) << loaded.error();
  // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both of these very long
  // strings.
  EXPECT_TRUE((*loaded)["dataUrl"] == "data:image/jpeg;base64," + encoded);
  // Exactly one file remains, so the save leaves no helper file beside the picture.
  EXPECT_EQ(card_files(), 1u);
}

TEST(DashboardImages, PickAnswersADataUrlOrRefuses) {
  // The extension is in capitals, yet the reply names the type image/jpeg.
  const fs::path jpg = env().tmp / "p.JPG";
  write_file(jpg, "JPEG");
  const fs::path big = env().tmp / "big.png";
  // One byte over 40 MiB. The picker's limit is separate from the one for saving, which already
  // refuses 8 MiB and one byte.
  write_file(big, std::string(40u * 1024 * 1024 + 1, 'x'));
  // Each request takes the next dialog answer: the small picture, the oversized one, then a
  // cancel.
  auto run = run_compat(
      {method_line("pickDashboardImage", "[]"), method_line("pickDashboardImage", "[]"),
       method_line("pickDashboardImage", "[]")},
      {.args = {"--dialog-answer", jpg.string(), "--dialog-answer", big.string(), "--dialog-answer", "cancel"},
       .prefix = {},
       .env = {},
       .program = {}});
  // An oversized file and a cancelled dialog both come back under ok with success false, unlike a
  // refused save, which answers err.
  EXPECT_EQ(run.replies(),
            (std::vector<std::string>{
                R"({"ok":{"dataUrl":"data:image/jpeg;base64,)" + base::base64::encode("JPEG") + R"(","success":true}})",
                R"({"ok":{"error":"图片文件过大","success":false}})",
                R"({"ok":{"canceled":true,"success":false}})",
            }));
  EXPECT_NE(run.process.err.find(
                R"([recorder] dialog {"filters":[{"extensions":["png","jpg","jpeg","webp","gif","bmp"],)"
                R"("name":"图片"}],"initial_folder":"","initial_name":"","mode":"open_file","title":"选择图片"})"),
            std::string::npos)
      << run.process.err;
}

}  // namespace
}  // namespace quorvi::test
