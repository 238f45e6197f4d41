#pragma once
// The pictures of the dashboard's image cards: one file per card in the private folder
// "dashboard-images" of the application data folder, named after the card id's stem.
// The page picks a file (answered as a data URL), converts it and saves the result
// under the card's id; loads answer a data URL.
//
// Blocking (files, the dialog's follow-up): the methods run on the blocking pool.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/compat.hpp"
#include "base/result.hpp"

namespace quorvi::desktop::dashboard_images {

inline constexpr std::size_t kMaxSavedBytes = 8u * 1024 * 1024;
inline constexpr std::uintmax_t kMaxPickedBytes = 40u * 1024 * 1024;

// The card id with every character other than an ASCII letter, digit or "-" written as
// "_"; "无效的卡片 id" unless that is 1 to 80 characters.
Result<std::string> file_stem(std::string_view card_id);
// The image type of an extension, compared exactly.
std::string_view mime_for_extension(std::string_view extension);

// The folder, created 0700 with its parents.
Result<std::filesystem::path> images_dir();
Result<nlohmann::json> save_image(std::string_view card_id, std::string_view picture, std::string_view extension);
Result<nlohmann::json> load_image(std::string_view card_id);
Result<nlohmann::json> remove_image(std::string_view card_id);

const app::compat::FamilyTable& family();

}  // namespace quorvi::desktop::dashboard_images
