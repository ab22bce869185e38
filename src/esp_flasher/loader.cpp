/*
 * Turns the JSON description of a RAM loader into a Loader, decoding each segment's base64 data
 * and refusing an empty segment list, an empty segment or more than MAX_LOADER_BYTES of data in
 * all. built_in_loader parses the text compiled in as build_loader::LOADER_JSON once, on its first
 * call, and hands every caller the same cached result; a failure is logged and becomes none.
 */
#include "esp_flasher/loader.hpp"

#include "base/crypto/crypto.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "esp_flasher/build_loader.hpp"

namespace vk::esp_flasher {

namespace {

struct LoaderSegmentText {
    std::uint32_t address = 0;
    std::string data;
};
struct LoaderText {
    std::uint32_t entry = 0;
    std::vector<LoaderSegmentText> segments;
};

// The JSON shape of one segment: an object with just these two keys, with the data still as base64
// text.
auto describe(json::tag<LoaderSegmentText>) {
    using S = LoaderSegmentText;
    return json::record<S>("LoaderSegment", json::field("address", &S::address), json::field("data", &S::data))
        .refuse_unknown()
        .object_only();
}

auto describe(json::tag<LoaderText>) {
    using L = LoaderText;
    return json::record<L>("Loader", json::field("entry", &L::entry), json::field("segments", &L::segments))
        .refuse_unknown()
        .object_only();
}

}  // namespace

Result<Loader, std::string> parse_loader(std::string_view json_text) {
    auto text = json::parse<LoaderText>(json_text);
    if (!text) return std::unexpected(text.error().text);
    if (text->segments.empty()) return std::unexpected(std::string("the loader has no segments"));
    Loader loader{text->entry, {}};
    std::size_t total = 0;
    for (const LoaderSegmentText& s : text->segments) {
        auto bytes = crypto::base64_decode(s.data);
        if (!bytes) return std::unexpected("segment data is not base64: " + bytes.error().message());
        if (bytes->empty()) return std::unexpected(std::string("a loader segment is empty"));
        total += bytes->size();
        // The running total is checked after each segment, so a loader with segments of 200 KiB
        // and 100 KiB fails on the second one, and nothing is pushed for it.
        if (total > MAX_LOADER_BYTES) return std::unexpected(std::string("the loader is larger than 256 KiB"));
        loader.segments.push_back(LoaderSegment{s.address, std::move(*bytes)});
    }
    return loader;
}

const std::optional<Loader>& built_in_loader() {
    static const std::optional<Loader> loader = []() -> std::optional<Loader> {
        if (build_loader::LOADER_JSON.empty()) return std::nullopt;
        auto parsed = parse_loader(build_loader::LOADER_JSON);
        if (!parsed) {
            VK_LOG_ERROR("the built-in RAM loader is unusable: {}", parsed.error());
            return std::nullopt;
        }
        return std::move(*parsed);
    }();
    return loader;
}

}  // namespace vk::esp_flasher
