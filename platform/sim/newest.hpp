#pragma once
// A record of the simulated world that keeps its newest entries only: a
// program that runs for days makes millions of simulated calls, key posts and
// reports, and what reads a record asks about recent ones. Entries are numbered
// from 0 over the whole run, so a reader that asks from the number it was last
// given keeps its place while older entries go. Past the limit the older half
// goes, so at least half the limit stays. Not locked: its owner's lock guards it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace vk::platform::sim {

template <class T>
class Newest {
public:
    explicit Newest(std::size_t limit) : m_limit(std::max<std::size_t>(limit, 2)) {}

    // Appends and answers the entry's number.
    std::uint64_t push(T entry) {
        if (m_kept.size() == m_limit) {
            const std::size_t gone = m_limit / 2;
            m_kept.erase(m_kept.begin(), m_kept.begin() + static_cast<std::ptrdiff_t>(gone));
            m_first += gone;
        }
        m_kept.push_back(std::move(entry));
        return next() - 1;
    }
    // The entries kept, oldest first.
    [[nodiscard]] const std::vector<T>& kept() const { return m_kept; }
    // The kept entries numbered `since` and later.
    [[nodiscard]] std::vector<T> from(std::uint64_t since) const {
        if (since >= next()) return {};
        const std::uint64_t start = std::max(since, m_first) - m_first;
        return std::vector<T>(m_kept.begin() + static_cast<std::ptrdiff_t>(start), m_kept.end());
    }
    // The number the next entry gets.
    [[nodiscard]] std::uint64_t next() const { return m_first + m_kept.size(); }
    void clear() {
        m_first = next();
        m_kept.clear();
    }

private:
    std::size_t m_limit;
    std::uint64_t m_first = 0;
    std::vector<T> m_kept;
};

}  // namespace vk::platform::sim
