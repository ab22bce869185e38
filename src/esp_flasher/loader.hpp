#pragma once
// The RAM loader the flasher uploads to the ROM before it reads or writes
// flash: its entry point and the segments to place in the chip's RAM. It is
// fixed when the program is built (the build setting VK_RECOVERY_LOADER_FILE,
// a JSON file {"entry", "segments": [{"address", "data": base64}]}); tests
// give their own.

#include "base/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::esp_flasher {

inline constexpr std::size_t MAX_LOADER_BYTES = 256 * 1024;

struct LoaderSegment {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> data;
    [[nodiscard]] bool operator==(const LoaderSegment&) const = default;
};

struct Loader {
    std::uint32_t entry = 0;
    std::vector<LoaderSegment> segments;
    [[nodiscard]] bool operator==(const Loader&) const = default;
};

// Exact keys, base64 data, at least one segment, none empty, at most
// MAX_LOADER_BYTES of data in all; the error says what is wrong.
[[nodiscard]] Result<Loader, std::string> parse_loader(std::string_view json_text);
// The loader built into the program; none when the build was given none (or
// an unusable one, which is logged).
[[nodiscard]] const std::optional<Loader>& built_in_loader();

}  // namespace vk::esp_flasher
