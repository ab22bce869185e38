#include "audio/polynomial_converter.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>

namespace vk::audio {
namespace {

constexpr const char* CONVERTER_ERROR_CODE = "audio_converter";

// Samples kept from the previous block: the window reaches 3 samples behind the
// interpolation point, and the first pending output of a block can stand up to
// 4 samples before it, so 7 would do; 8 keeps the arithmetic plain.
constexpr std::size_t HISTORY = 8;
// Nodes of the window relative to the sample at or before the point: −3 … 4.
constexpr std::int64_t FIRST_NODE = -3;
constexpr std::int64_t LAST_NODE = 4;

constexpr double factorial(int n) {
    double f = 1.0;
    for (int i = 2; i <= n; ++i) f *= i;
    return f;
}

// 1 ÷ Π_{m≠j} (node_j − node_m) for the window positions j = 0 … 7, that is
// (−1)^(7−j) ÷ (j! (7−j)!).
constexpr std::array<float, PolynomialConverter::TAPS> make_inverse_denominators() {
    std::array<float, PolynomialConverter::TAPS> inv{};
    for (int j = 0; j < static_cast<int>(PolynomialConverter::TAPS); ++j) {
        const int below = j;      // nodes left of node j
        const int above = 7 - j;  // nodes right of it
        const double sign = (above % 2 == 0) ? 1.0 : -1.0;
        inv[static_cast<std::size_t>(j)] = static_cast<float>(sign / (factorial(below) * factorial(above)));
    }
    return inv;
}

constexpr std::array<float, PolynomialConverter::TAPS> INVERSE_DENOMINATORS = make_inverse_denominators();

// The Lagrange polynomial through window[0..7] (nodes −3 … 4) evaluated at
// t ∈ [0, 1) past node 0. Products of the distances to the other nodes are
// built from both ends so that each weight costs two multiplications. Float
// arithmetic is ample here (errors near −140 dB) and clearly faster than double;
// positions stay in double so they do not drift.
inline float interpolate(const float* window, float t) {
    std::array<float, PolynomialConverter::TAPS> distance{};
    for (std::size_t m = 0; m < PolynomialConverter::TAPS; ++m) {
        distance[m] = t - static_cast<float>(static_cast<std::int64_t>(m) + FIRST_NODE);
    }
    std::array<float, PolynomialConverter::TAPS> left{};
    left[0] = 1.0f;
    for (std::size_t j = 1; j < PolynomialConverter::TAPS; ++j) left[j] = left[j - 1] * distance[j - 1];
    float right = 1.0f;
    float sum = 0.0f;
    for (std::size_t j = PolynomialConverter::TAPS; j-- > 0;) {
        sum += window[j] * (left[j] * right * INVERSE_DENOMINATORS[j]);
        right *= distance[j];
    }
    return sum;
}

}  // namespace

Result<std::unique_ptr<PolynomialConverter>> PolynomialConverter::create(const ConverterSettings& settings) {
    if (!std::isfinite(settings.ratio) || settings.ratio < MIN_RATIO || settings.ratio > MAX_RATIO) {
        return fail(CONVERTER_ERROR_CODE, fmt::format("conversion ratio {} is outside the supported range", settings.ratio));
    }
    if (!std::isfinite(settings.max_ratio_change) || settings.max_ratio_change < 1.0) {
        return fail(CONVERTER_ERROR_CODE, fmt::format("maximum ratio change {} is below 1", settings.max_ratio_change));
    }
    if (settings.input_block_frames == 0) {
        return fail(CONVERTER_ERROR_CODE, "input block length must be at least one frame");
    }
    return std::unique_ptr<PolynomialConverter>(new PolynomialConverter(settings));
}

PolynomialConverter::PolynomialConverter(const ConverterSettings& settings)
    : m_step(1.0 / settings.ratio),
      m_block_frames(settings.input_block_frames),
      m_delay(static_cast<std::size_t>(std::floor(8.0 * settings.ratio / 2.0))),
      // At a fixed ratio a block yields at most ceil(B × ratio) samples; the
      // extra one covers rounding of the positions.
      m_max_output(static_cast<std::size_t>(std::ceil(static_cast<double>(settings.input_block_frames) *
                                                      settings.ratio * settings.max_ratio_change)) +
                   1),
      m_work(HISTORY + settings.input_block_frames, 0.0f) {}

std::vector<float> PolynomialConverter::allocate_output() const { return std::vector<float>(m_max_output, 0.0f); }

Result<ConverterProgress> PolynomialConverter::process_block(std::span<const float> input, std::span<float> output) {
    if (input.size() != m_block_frames) {
        return fail(CONVERTER_ERROR_CODE, fmt::format("block of {} frames given, {} expected", input.size(), m_block_frames));
    }
    if (output.size() < m_max_output) {
        return fail(CONVERTER_ERROR_CODE, fmt::format("output buffer of {} frames is below {}", output.size(), m_max_output));
    }
    std::copy(input.begin(), input.end(), m_work.begin() + HISTORY);
    const std::size_t produced = VK_TRY(convert_work_block(output));
    return ConverterProgress{m_block_frames, produced};
}

Result<ConverterProgress> PolynomialConverter::process_final_block(std::span<const float> input,
                                                                   std::span<float> output) {
    if (input.size() >= m_block_frames) {
        return fail(CONVERTER_ERROR_CODE,
                    fmt::format("final block of {} frames is not shorter than {}", input.size(), m_block_frames));
    }
    if (output.size() < m_max_output) {
        return fail(CONVERTER_ERROR_CODE, fmt::format("output buffer of {} frames is below {}", output.size(), m_max_output));
    }
    const auto block = m_work.begin() + HISTORY;
    std::copy(input.begin(), input.end(), block);
    std::fill(block + static_cast<std::ptrdiff_t>(input.size()), m_work.end(), 0.0f);
    const std::size_t produced = VK_TRY(convert_work_block(output));
    return ConverterProgress{input.size(), produced};
}

Result<std::size_t> PolynomialConverter::convert_work_block(std::span<float> output) {
    const std::int64_t block_end = m_next_input_index + static_cast<std::int64_t>(m_block_frames);
    const std::int64_t work_first = m_next_input_index - static_cast<std::int64_t>(HISTORY);
    const auto delay = static_cast<std::int64_t>(m_delay);
    std::size_t produced = 0;
    for (;;) {
        // Computed from the index rather than accumulated, so positions do not
        // drift over long streams.
        const double position = static_cast<double>(m_next_output_index - delay) * m_step;
        const double whole = std::floor(position);
        const auto at = static_cast<std::int64_t>(whole);
        if (at + LAST_NODE >= block_end) break;
        const std::int64_t offset = at + FIRST_NODE - work_first;
        if (offset < 0 || produced == output.size()) {
            return fail(CONVERTER_ERROR_CODE, "interpolation window left the converter's buffer");
        }
        output[produced++] = interpolate(m_work.data() + offset, static_cast<float>(position - whole));
        ++m_next_output_index;
    }
    std::copy(m_work.end() - static_cast<std::ptrdiff_t>(HISTORY), m_work.end(), m_work.begin());
    m_next_input_index = block_end;
    return produced;
}

}  // namespace vk::audio
