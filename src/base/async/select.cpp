/*
 * Draws the uniform start index of a random select round, from a per-thread generator or from the
 * caller's.
 */
#include "base/async/select.hpp"

#include <random>

namespace vk::async::detail {

std::size_t random_index(std::size_t n) {
    // Seeded once per thread, so concurrent selects on different threads never share a generator.
    thread_local std::minstd_rand gen{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

std::size_t random_index(std::minstd_rand& generator, std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(generator);
}

}  // namespace vk::async::detail
