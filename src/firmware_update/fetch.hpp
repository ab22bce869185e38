#pragma once
// Downloads from the firmware server: the client of one operation, single
// resources with a hard size cap and a cancel flag (fetch_bounded), and the
// signed-catalog fetch that turns the channel pointer and the current
// release's manifest into a VerifiedCatalog. Everything is held in memory.

#include "base/async/task_fwd.hpp"
#include "base/time/clock.hpp"
#include "firmware_update/catalog.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace vk::firmware_update {

// Set from any thread; true means stop now.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::string_view USER_AGENT = "Vellumkey-Firmware-OTA/1";
inline constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(10);
inline constexpr auto CHECK_TIMEOUT = std::chrono::seconds(30);
inline constexpr auto UPDATE_TIMEOUT = std::chrono::seconds(300);

inline constexpr std::size_t POINTER_CAP = 65'536;
inline constexpr std::size_t POINTER_SIGNATURE_CAP = 4'096;
inline constexpr std::size_t MANIFEST_CAP = 65'536;
inline constexpr std::size_t MANIFEST_SIGNATURE_CAP = 4'096;

// The HTTP client of one operation: no redirects, connect within 10 s, every
// request within the total time-out.
struct FirmwareHttpClient {
    time::Duration total_timeout;
};

[[nodiscard]] FirmwareResult<FirmwareHttpClient> catalog_client(time::Duration total_timeout);

struct BoundedFetch {
    std::string url;
    std::size_t cap = 0;
};

// The body (at most `cap` bytes), or catalog_unavailable, catalog_invalid
// (a length over the cap) or cancelled.
[[nodiscard]] async::Task<FirmwareResult<std::string>> fetch_bounded(FirmwareHttpClient client, std::string url,
                                                                      std::size_t cap, CancelFlag cancel = nullptr);
// Two fetches together; the first to fail ends the pair and its error is returned.
[[nodiscard]] async::Task<FirmwareResult<std::pair<std::string, std::string>>> fetch_bounded_pair(
    FirmwareHttpClient client, BoundedFetch first, BoundedFetch second, CancelFlag cancel = nullptr);

[[nodiscard]] async::Task<FirmwareResult<VerifiedCatalog>> fetch_verified_catalog(FirmwareHttpClient client,
                                                                                  FirmwareCatalogConfig config,
                                                                                  CancelFlag cancel = nullptr);

}  // namespace vk::firmware_update
