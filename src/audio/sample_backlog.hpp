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
        for_each_run((m_head + m_size) % capacity_or_one(), n, [&](std::size_t at, std::size_t done, std::size_t run) {
            std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(done), run,
                        m_ring.begin() + static_cast<std::ptrdiff_t>(at));
        });
        m_size += n;
        return n;
    }

    // Copies the first out.size() samples (at most size()) without removing them.
    void peek(std::span<float> out) const {
        for_each_run(m_head, std::min(out.size(), m_size), [&](std::size_t at, std::size_t done, std::size_t run) {
            std::copy_n(m_ring.begin() + static_cast<std::ptrdiff_t>(at), run,
                        out.begin() + static_cast<std::ptrdiff_t>(done));
        });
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
    // Splits n samples from ring position `start` into at most two contiguous
    // runs: fn(ring position, samples before this run, run length).
    template <class Fn>
    void for_each_run(std::size_t start, std::size_t n, Fn&& fn) const {
        std::size_t done = 0;
        while (done < n) {
            const std::size_t run = std::min(n - done, m_ring.size() - start);
            fn(start, done, run);
            done += run;
            start = 0;
        }
    }

    [[nodiscard]] std::size_t capacity_or_one() const { return std::max<std::size_t>(1, m_ring.size()); }

    std::vector<float> m_ring;
    std::size_t m_head = 0;
    std::size_t m_size = 0;
};

}  // namespace vk::audio
