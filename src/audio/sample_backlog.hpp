#pragma once
// A fixed-capacity FIFO of float samples, allocated once: the capture path's
// pending buffer, which must not grow on the audio thread.

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace vk::audio {

class SampleBacklog {
public:
    explicit SampleBacklog(std::size_t capacity) : m_ring(capacity) {}

    [[nodiscard]] std::size_t size() const { return m_size; }
    [[nodiscard]] std::size_t capacity() const { return m_ring.size(); }
    [[nodiscard]] std::size_t room() const { return m_ring.size() - m_size; }

    // Appends as much of `samples` as fits; returns how many were taken.
    std::size_t push(std::span<const float> samples) {
        const std::size_t n = std::min(samples.size(), room());
        std::size_t tail = (m_head + m_size) % capacity_or_one();
        std::size_t done = 0;
        while (done < n) {
            const std::size_t run = std::min(n - done, m_ring.size() - tail);
            std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(done), run,
                        m_ring.begin() + static_cast<std::ptrdiff_t>(tail));
            done += run;
            tail = 0;
        }
        m_size += n;
        return n;
    }

    // Copies the first out.size() samples (at most size()) without removing them.
    void peek(std::span<float> out) const {
        const std::size_t n = std::min(out.size(), m_size);
        std::size_t at = m_head;
        std::size_t done = 0;
        while (done < n) {
            const std::size_t run = std::min(n - done, m_ring.size() - at);
            std::copy_n(m_ring.begin() + static_cast<std::ptrdiff_t>(at), run,
                        out.begin() + static_cast<std::ptrdiff_t>(done));
            done += run;
            at = 0;
        }
    }

    // Removes the first n samples (at most size()).
    void pop(std::size_t n) {
        n = std::min(n, m_size);
        m_head = (m_head + n) % capacity_or_one();
        m_size -= n;
    }

    // Moves every sample out, oldest first.
    [[nodiscard]] std::vector<float> take_all() {
        std::vector<float> out(m_size);
        peek(out);
        m_head = 0;
        m_size = 0;
        return out;
    }

private:
    [[nodiscard]] std::size_t capacity_or_one() const { return std::max<std::size_t>(1, m_ring.size()); }

    std::vector<float> m_ring;
    std::size_t m_head = 0;
    std::size_t m_size = 0;
};

}  // namespace vk::audio
